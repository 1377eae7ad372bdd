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

#include "machine.h"

/*
 * Crowded text goes eight bytes at a time through a table of what the
 * byte machine does with each eight: for each state it starts in, where
 * it ends (bits 0-5, as the place of that state's field) and which of
 * the bytes it keeps (bits 6-13), in four 16-bit fields.  The end comes
 * first so that a field shifted into place is, as it stands, the shift
 * that finds the next group's field.  A group is indexed by its classes
 * as base-3 digits, the first byte lowest.  A '/' that opens a comment
 * is kept here, since the '*' may lie in the next group; the caller
 * drops it.
 */
enum { groups = 6561 };

extern const std::array<uint64_t, groups> groupkeeps;

/*
 * For each set of kept bytes of a group, where each comes from, as a
 * byte shuffle, eight to each of the 256 sets; and how many there are.
 */
extern const std::array<unsigned char, 2048> picks;
extern const std::array<unsigned char, 256> counts;

/*
 * Writes the kept bytes of the crowded window at r, whose groups have
 * the table indices idx[0], idx[stride], ... idx[7 * stride] and whose
 * openers are marked in opener, from state *state; returns where the
 * next kept byte goes.
 */
static inline unsigned char *
keepgroups(const unsigned char *r, unsigned char *w, const uint16_t *idx,
    size_t stride, uint64_t opener, int *state)
{
	size_t m;
	uint64_t f, notopen = ~opener;
	int s = *state;

	/* A held '/' comes out unless the first byte opens a comment. */
	*w = '/';
	w += (s == afterslash) & (r[0] != '*');

	/*
	 * The place of the current state's field.  Unrolled, the loop has
	 * no branch at all, so crowded text costs the same whatever its
	 * bytes, and the chain from group to group is one shift.
	 */
	f = static_cast<uint64_t>(s) * 16;
#pragma GCC unroll 8
	for (size_t g = 0; g < 8; g++) {
		f = groupkeeps[idx[g * stride]] >> (f & 63);
		m = f >> 6 & notopen & 0xff;
		notopen >>= 8;
		/* A '/' at the very end waits for the next window. */
		if (g == 7)
			m &= ~(static_cast<size_t>((f >> 4 & 3) == afterslash)
			    << 7);
		__m128i v = _mm_loadl_epi64(
		    reinterpret_cast<const __m128i *>(r + 8 * g));
		__m128i k = _mm_loadl_epi64(
		    reinterpret_cast<const __m128i *>(&picks[8 * m]));
		_mm_storel_epi64(
		    reinterpret_cast<__m128i *>(w), _mm_shuffle_epi8(v, k));
		w += counts[m];
	}
	*state = static_cast<int>((f & 63) / 16);
	return w;
}

#endif
