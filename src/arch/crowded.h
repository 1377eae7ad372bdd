/*
 * The table walk over crowded text, shared by the SSSE3 and AVX2 paths;
 * each makes the group indices its own way.  The tables are defined in
 * ssse3.cpp.
 */
#ifndef VARDLE_ARCH_CROWDED_H
#define VARDLE_ARCH_CROWDED_H

#include <array>
#include <cstddef>
#include <cstdint>

#include <tmmintrin.h>
#ifdef __BMI__
#include <immintrin.h>
#endif

#include "machine.h"

/*
 * Crowded text goes eight bytes at a time through a table of what the
 * byte machine does with each eight: for each state it starts in, where
 * it ends (bits 0-5, as the place of that state's field) and which bytes
 * it keeps (bits 6-14), in four 16-bit fields.  The end comes first so
 * that a field shifted into place is, as it stands, the shift that finds
 * the next group's field.  A group is indexed by its classes as base-3
 * digits, the first byte lowest.
 *
 * The nine bytes a field keeps are the byte before the group and its
 * eight: a '/' is kept only once the byte after it shows that it opens
 * nothing, so a '/' that ends a group is the next group's to keep.  That
 * leaves nothing to mend between groups.
 */
enum { groups = 6561 };

extern const std::array<uint64_t, groups> groupkeeps;

/*
 * For each set of kept bytes of a group, where each comes from, as a
 * byte shuffle of the byte before the group and the group.  The sets
 * lie 8 bytes apart, though a shuffle is 16: past the eighth byte a set
 * reads its neighbour's, which only strays into the bytes stored past
 * the kept ones.  The one set that keeps nine bytes is the last, and the
 * table ends with its ninth.
 */
enum { pickslen = 8 * 512 + 16 };

extern const std::array<unsigned char, pickslen> picks;

/* How many of nine bits are set, for processors without a popcount. */
extern const std::array<unsigned char, 512> ones;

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
 * Writes the kept bytes of the crowded window at r, whose groups have
 * the table indices idx[0], idx[stride], ... idx[7 * stride], from state
 * *state; returns where the next kept byte goes.  Up to 16 bytes are
 * stored past that.
 */
static inline unsigned char *
keepgroups(const unsigned char *r, unsigned char *w, const uint16_t *idx,
    size_t stride, int *state)
{
	const __m128i slashes = _mm_set1_epi8('/');
	uint64_t f;
	size_t at;
	__m128i v;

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
		/*
		 * The byte before the first group may lie outside the span;
		 * it is kept only as a held '/', so a '/' stands in for it.
		 */
		if (g == 0)
			v = _mm_alignr_epi8(
			    _mm_loadu_si128(
				reinterpret_cast<const __m128i *>(r)),
			    slashes, 15);
		else
			v = _mm_loadu_si128(
			    reinterpret_cast<const __m128i *>(r + 8 * g - 1));
		__m128i k = _mm_loadu_si128(
		    reinterpret_cast<const __m128i *>(&picks[8 * at]));
		_mm_storeu_si128(
		    reinterpret_cast<__m128i *>(w), _mm_shuffle_epi8(v, k));
		/*
		 * Each group's store waits for where the last one ended.  A
		 * popcount has the count in a cycle, where the table takes a
		 * load.
		 */
#ifdef __POPCNT__
		w += __builtin_popcountll(at);
#else
		w += ones[at];
#endif
	}
	*state = static_cast<int>((f & 63) / 16);
	return w;
}

#endif
