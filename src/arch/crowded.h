/*
 * The table walk over crowded text, shared by every path but the SSE2
 * one; each makes the group indices its own way, and stores a group's
 * kept bytes its own way.
 */
#ifndef VARDLE_ARCH_CROWDED_H
#define VARDLE_ARCH_CROWDED_H

#include <cstddef>
#include <cstdint>

#if defined(__SSSE3__)
#include <tmmintrin.h>
#endif
#if defined(__BMI__)
#include <immintrin.h>
#endif

#include "machine.h"
#include "tables.h"

/* The kept bytes of a field shifted into place: one BMI1 instruction. */
static inline size_t
kept(uint64_t f)
{
#ifdef __BMI__
	return _bextr_u64(f, 6, 9);
#else
	return f >> 6 & 0x1ff;
#endif
}

/*
 * Stores at w the bytes of group g of the window at r that the shuffle
 * at k picks, and up to 16 bytes in all.  Place 0 is the byte before the
 * group, which for the first group may lie outside the span; it is only
 * ever kept as a held '/', so a '/' stands in for it there.
 */
using groupstore = void (*)(
    unsigned char *w, const unsigned char *r, size_t g, const unsigned char *k);

#if defined(__SSSE3__)
static inline void
storeshuffle(
    unsigned char *w, const unsigned char *r, size_t g, const unsigned char *k)
{
	__m128i v;

	if (g == 0)
		v = _mm_alignr_epi8(
		    _mm_loadu_si128(reinterpret_cast<const __m128i *>(r)),
		    _mm_set1_epi8('/'), 15);
	else
		v = _mm_loadu_si128(
		    reinterpret_cast<const __m128i *>(r + 8 * g - 1));
	_mm_storeu_si128(reinterpret_cast<__m128i *>(w),
	    _mm_shuffle_epi8(
		v, _mm_loadu_si128(reinterpret_cast<const __m128i *>(k))));
}
#endif

/*
 * Writes the kept bytes of the crowded window at r, whose groups have
 * the table indices idx[0], idx[stride], ... idx[7 * stride], from state
 * *state; returns where the next kept byte goes.  Up to 16 bytes are
 * stored past that.
 */
template <groupstore store>
static inline unsigned char *
keepgroups(const unsigned char *r, unsigned char *w, const uint16_t *idx,
    size_t stride, int *state)
{
	uint64_t f;
	size_t at;

	/*
	 * The place of the current state's field.  Unrolled, the loop has
	 * no branch at all, so crowded text costs the same whatever its
	 * bytes, and the chain from group to group is one shift.
	 */
	f = static_cast<uint64_t>(*state) * 16;
#pragma GCC unroll 8
	for (size_t g = 0; g < 8; g++) {
		f = groupkeeps[idx[g * stride]] >> (f & 63);
		at = kept(f);
		store(w, r, g, &picks[8 * at]);
		/*
		 * Each group's store waits for where the last one ended.  A
		 * popcount has the count in a cycle, where the table takes a
		 * load.
		 */
#if defined(__POPCNT__) || defined(__aarch64__)
		w += __builtin_popcountll(at);
#else
		w += ones[at];
#endif
	}
	*state = static_cast<int>((f & 63) / 16);
	return w;
}

/*
 * Stores a group's kept bytes one at a time, for processors without a
 * byte shuffle: the picks name the places as a shuffle would.
 */
static inline void
storepicks(
    unsigned char *w, const unsigned char *r, size_t g, const unsigned char *k)
{
	unsigned char v[16];

	if (g == 0) {
		v[0] = '/';
		memcpy(v + 1, r, 15);
	} else
		memcpy(v, r + 8 * g - 1, 16);
	/* A set keeps nine bytes at most; 0x80 stays inside v. */
	for (size_t i = 0; i < 9; i++)
		w[i] = v[k[i] & 15];
}

/*
 * A crowded walk over a path's marks, with group indices from their
 * bytes through the digit tables.  The opener test looks one byte past
 * the window, as the pair tests do.
 */
template <uint64_t (*marks)(const unsigned char *, unsigned char),
    groupstore store>
static const unsigned char *
crowdedbymarks(const unsigned char *r, const unsigned char *end,
    unsigned char **wp, int *state)
{
	unsigned char *w = *wp;
	uint16_t idx[8];
	uint64_t slash, star;
	int s = *state;

	for (; end - r >= margin; r += 64) {
		slash = marks(r, '/');
		star = marks(r, '*');
		if ((slash &
			(star >> 1 |
			    static_cast<uint64_t>(r[64] == '*') << 63)) == 0)
			break;
		for (size_t g = 0; g < 8; g++)
			idx[g] = static_cast<uint16_t>(
			    slashdigits[slash >> 8 * g & 0xff] +
			    stardigits[star >> 8 * g & 0xff]);
		w = keepgroups<store>(r, w, idx, 1, &s);
	}
	*wp = w;
	*state = s;
	return r;
}

#endif
