/*
 * The crowded walk's tables, made while compiling from the byte
 * machine itself.
 */
#include "tables.h"

#include "machine.h"

/*
 * What the machine does with four bytes whose classes are given as
 * base-3 digits, from state start: which of the byte before them and
 * the four it keeps (bits 0-4) and where it ends (bits 5-6).  A byte
 * other than '/' is kept as the machine steps over it, a '/' once the
 * byte after it shows that it opens nothing.
 * Eight bytes are built from two of these, which also keeps the work small
 * enough for every compiler's constant folding.
 */
static constexpr unsigned
quarter(unsigned start, unsigned digits)
{
	unsigned e = 0, kept = 0, s = start;

	for (unsigned k = 0; k < 4; k++, digits /= 3) {
		e = step[s][digits % 3];
		if (e & commit)
			kept |= 1u << k;
		if (e & keep)
			kept |= 1u << (k + 1);
		s = e & nextmask;
	}
	return kept | s << 5;
}

static constexpr std::array<uint64_t, groups>
makegroups()
{
	std::array<uint64_t, groups> t{};
	unsigned q[4][81] = {};
	unsigned lo = 0, hi = 0, kept = 0;

	for (unsigned start = 0; start < 4; start++)
		for (unsigned d = 0; d < 81; d++)
			q[start][d] = quarter(start, d);
	for (unsigned i = 0; i < groups; i++) {
		for (unsigned start = 0; start < 4; start++) {
			lo = q[start][i % 81];
			hi = q[lo >> 5][i / 81];
			kept = (lo & 31) | (hi & 31) << 4;
			t[i] |=
			    static_cast<uint64_t>(kept << 6 | (hi >> 5) * 16)
			    << (16 * start);
		}
	}
	return t;
}

/* The shuffles and counts of crowded.h, made while compiling. */
static constexpr std::array<unsigned char, pickslen>
makepicks()
{
	std::array<unsigned char, pickslen> t{};
	unsigned n = 0;

	for (unsigned m = 0; m < 512; m++) {
		n = 0;
		for (unsigned k = 0; k < 9; k++)
			if (m >> k & 1)
				t[8 * m + n++] = static_cast<unsigned char>(k);
		/* The rest of a set's eight shuffle in zeros. */
		for (; n < 8; n++)
			t[8 * m + n] = 0x80;
	}
	for (unsigned k = 8 * 512 + 1; k < pickslen; k++)
		t[k] = 0x80;
	return t;
}

static constexpr std::array<unsigned char, 512>
makeones()
{
	std::array<unsigned char, 512> t{};

	for (unsigned m = 0; m < 512; m++)
		for (unsigned k = 0; k < 9; k++)
			t[m] = static_cast<unsigned char>(t[m] + (m >> k & 1));
	return t;
}

/* The digits of the eight bits m, each worth d. */
static constexpr std::array<uint16_t, 256>
makedigits(unsigned d)
{
	std::array<uint16_t, 256> t{};

	for (unsigned m = 0; m < 256; m++) {
		unsigned v = 0, pow = 1;
		for (unsigned k = 0; k < 8; k++, pow *= 3)
			v += (m >> k & 1) * d * pow;
		t[m] = static_cast<uint16_t>(v);
	}
	return t;
}

constexpr std::array<uint64_t, groups> groupkeeps = makegroups();
constexpr std::array<unsigned char, pickslen> picks = makepicks();
constexpr std::array<unsigned char, 512> ones = makeones();

constexpr std::array<uint16_t, 256> slashdigits = makedigits(1);
constexpr std::array<uint16_t, 256> stardigits = makedigits(2);
