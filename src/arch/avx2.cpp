/*
 * The path for processors with AVX2 and BMI2: two 32-byte compares make
 * the marks of a window.  This file is compiled with -mavx2 -mbmi2; the
 * crowded walk is the SSSE3 one.
 */
#include "arch.h"

#ifdef VARDLE_X86
#include <immintrin.h>

#include "machine.h"

/* Bit i tells whether p[i] is c, for the 64 bytes at p. */
static inline uint64_t
marksavx2(const unsigned char *p, unsigned char c)
{
	const __m256i v = _mm256_set1_epi8(static_cast<char>(c));
	__m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
	__m256i hi =
	    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));

	return static_cast<uint64_t>(static_cast<uint32_t>(
		   _mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, v)))) |
	    static_cast<uint64_t>(static_cast<uint32_t>(
		_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, v))))
	    << 32;
}

/* Whether some p[i] is a and p[i + 1] is b, for i from 0 to 63. */
static inline bool
pairsavx2(const unsigned char *p, unsigned char a, unsigned char b)
{
	const __m256i va = _mm256_set1_epi8(static_cast<char>(a));
	const __m256i vb = _mm256_set1_epi8(static_cast<char>(b));
	__m256i t = _mm256_setzero_si256();

	for (size_t i = 0; i < 2; i++) {
		__m256i x = _mm256_loadu_si256(
		    reinterpret_cast<const __m256i *>(p + 32 * i));
		__m256i y = _mm256_loadu_si256(
		    reinterpret_cast<const __m256i *>(p + 32 * i + 1));
		t = _mm256_or_si256(t,
		    _mm256_and_si256(
			_mm256_cmpeq_epi8(x, va), _mm256_cmpeq_epi8(y, vb)));
	}
	return !_mm256_testz_si256(t, t);
}

size_t
spanavx2(const unsigned char *src, size_t n, unsigned char *dst, int *state)
{
	return walk<marksavx2, pairsavx2, crowdedssse3>(src, n, dst, state);
}
#endif
