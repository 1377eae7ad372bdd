/*
 * The path for processors with AVX2, BMI1, BMI2 and POPCNT: two 32-byte
 * compares make the marks of a window.  This file is compiled with -mavx2
 * -mbmi -mbmi2 -mpopcnt; the crowded walk uses the SSSE3 path's tables,
 * taking each field's kept bytes with bextr and counting them by
 * popcount.
 */
#include "arch.h"

#ifdef VARDLE_X86
#include <immintrin.h>

#include "crowded.h"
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

/*
 * The table indices of the eight groups at r, made 32 bytes at a time:
 * each 64-bit lane of y[0] and y[1] ends up holding one group's index in
 * its low 16 bits.  Returns whether the 64 bytes (and the one after)
 * hold a comment opener.
 */
static inline bool
indices(const unsigned char *r, __m256i *y)
{
	const __m256i vslash = _mm256_set1_epi8('/'),
		      vstar = _mm256_set1_epi8('*');
	const __m256i by3 = _mm256_set1_epi16(0x0301),
		      powers9 = _mm256_setr_epi16(-1, -9, -81, -729, -1, -9,
			  -81, -729, -1, -9, -81, -729, -1, -9, -81, -729);
	__m256i any = _mm256_setzero_si256();

	for (size_t i = 0; i < 2; i++) {
		__m256i b = _mm256_loadu_si256(
		    reinterpret_cast<const __m256i *>(r + 32 * i));
		__m256i n = _mm256_loadu_si256(
		    reinterpret_cast<const __m256i *>(r + 32 * i + 1));
		__m256i a = _mm256_cmpeq_epi8(b, vslash);
		__m256i z = _mm256_cmpeq_epi8(b, vstar);
		any = _mm256_or_si256(
		    any, _mm256_and_si256(a, _mm256_cmpeq_epi8(n, vstar)));
		/* Each byte's class, negated: the marks are -1. */
		__m256i c = _mm256_add_epi8(a, _mm256_add_epi8(z, z));
		y[i] = _mm256_madd_epi16(_mm256_maddubs_epi16(by3, c), powers9);
		y[i] = _mm256_add_epi64(y[i], _mm256_srli_epi64(y[i], 32));
	}
	return !_mm256_testz_si256(any, any);
}

/*
 * Crowded text as on the SSSE3 path.  The next window's indices are
 * made before this window's groups are written: a window's groups wait
 * long on its indices, and made in this order the processor has the
 * next ones ready by the time it gets there.
 */
static const unsigned char *
crowdedavx2(const unsigned char *r, const unsigned char *end,
    unsigned char **wp, int *state)
{
	unsigned char *w = *wp;
	alignas(32) uint16_t idx[32];
	__m256i y[2], next[2] = {};
	bool crowded = indices(r, y), nextcrowded = false;
	int s = *state;

	while (crowded) {
		if (end - r - 64 >= margin)
			nextcrowded = indices(r + 64, next);
		for (size_t i = 0; i < 2; i++)
			_mm256_store_si256(
			    reinterpret_cast<__m256i *>(idx + 16 * i), y[i]);
		w = keepgroups<storeshuffle>(r, w, idx, 4, &s);
		r += 64;
		if (end - r < margin)
			break;
		y[0] = next[0];
		y[1] = next[1];
		crowded = nextcrowded;
	}
	*wp = w;
	*state = s;
	return r;
}

size_t
spanavx2(const unsigned char *src, size_t n, unsigned char *dst, int *state)
{
	return walk<marksavx2, pairsavx2, crowdedavx2>(src, n, dst, state);
}
#endif
