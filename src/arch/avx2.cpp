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

size_t
spanavx2(const unsigned char *src, size_t n, unsigned char *dst, int *state)
{
	return walk<marksavx2, crowdedssse3>(src, n, dst, state);
}
#endif
