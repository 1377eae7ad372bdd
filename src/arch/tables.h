/*
 * The tables of the table walk over crowded text, which every path but
 * the SSE2 one takes: what the byte machine does with each eight bytes
 * from each state, and which bytes it keeps.  They are made while
 * compiling, in tables.cpp, with no instruction set of their own.
 */
#ifndef VARDLE_ARCH_TABLES_H
#define VARDLE_ARCH_TABLES_H

#include <array>
#include <cstddef>
#include <cstdint>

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
 * table ends with its ninth.  Places past the kept bytes hold 0x80,
 * which a byte shuffle turns into zero.
 */
enum { pickslen = 8 * 512 + 16 };

extern const std::array<unsigned char, pickslen> picks;

/* How many of nine bits are set, for processors without a popcount. */
extern const std::array<unsigned char, 512> ones;

/*
 * A group's table index from its marks: slashdigits[m] for the '/' of
 * the eight bits m, plus stardigits[m] for its '*', as base-3 digits.
 */
extern const std::array<uint16_t, 256> slashdigits, stardigits;

#endif
