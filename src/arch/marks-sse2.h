/* The SSE2 marks, shared by the SSE2 and SSSE3 paths. */
#ifndef VARDLE_ARCH_MARKS_SSE2_H
#define VARDLE_ARCH_MARKS_SSE2_H

#include <cstddef>
#include <cstdint>

#include <emmintrin.h>

/* Bit i tells whether p[i] is c, for the 64 bytes at p. */
static inline uint64_t
markssse2(const unsigned char *p, unsigned char c)
{
	const __m128i v = _mm_set1_epi8(static_cast<char>(c));
	uint64_t m = 0;

	for (size_t i = 0; i < 4; i++) {
		__m128i b = _mm_loadu_si128(
		    reinterpret_cast<const __m128i *>(p + 16 * i));
		m |= static_cast<uint64_t>(static_cast<uint32_t>(
			 _mm_movemask_epi8(_mm_cmpeq_epi8(b, v))))
		    << (16 * i);
	}
	return m;
}

/* Whether some p[i] is a and p[i + 1] is b, for i from 0 to 63. */
static inline bool
pairssse2(const unsigned char *p, unsigned char a, unsigned char b)
{
	const __m128i va = _mm_set1_epi8(static_cast<char>(a));
	const __m128i vb = _mm_set1_epi8(static_cast<char>(b));
	__m128i t = _mm_setzero_si128();

	for (size_t i = 0; i < 4; i++) {
		__m128i x = _mm_loadu_si128(
		    reinterpret_cast<const __m128i *>(p + 16 * i));
		__m128i y = _mm_loadu_si128(
		    reinterpret_cast<const __m128i *>(p + 16 * i + 1));
		t = _mm_or_si128(t,
		    _mm_and_si128(
			_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(y, vb)));
	}
	return _mm_movemask_epi8(t) != 0;
}

#endif
