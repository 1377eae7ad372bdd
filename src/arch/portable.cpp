/*
 * The path for any processor: the same walk, with marks made eight bytes
 * at a time in 64-bit words, and crowded text through the table walk,
 * its kept bytes stored one at a time.
 */
#include "arch.h"
#include "crowded.h"
#include "machine.h"

static constexpr uint64_t lows = 0x0101010101010101u,
			  sevens = 0x7f7f7f7f7f7f7f7fu;

/* Eight bytes at p, the first lowest, whatever the byte order. */
static inline uint64_t
word(const unsigned char *p)
{
	uint64_t v;

	memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
	v = __builtin_bswap64(v);
#endif
	return v;
}

/*
 * Bit 7 of each byte of x that is zero, and no other bit: adding 0x7f
 * to the low seven bits of a byte carries into bit 7 unless all seven
 * are clear, and no carry leaves a byte.
 */
static inline uint64_t
zeros(uint64_t x)
{
	return ~(((x & sevens) + sevens) | x | sevens);
}

/*
 * Bit i tells whether p[i] is c, for the 64 bytes at p.  One multiply
 * gathers a word's eight bit-7 flags, shifted down to bits 0, 8, ...
 * 56, into bits 49 to 56: byte k's flag lands there through the term
 * 7 * (7 - k), and no two terms meet, so nothing carries.
 */
static inline uint64_t
marksportable(const unsigned char *p, unsigned char c)
{
	const uint64_t v = lows * c, gather = 0x0002040810204081u;
	uint64_t m = 0;

	for (size_t i = 0; i < 8; i++)
		m |= ((zeros(word(p + 8 * i) ^ v) >> 7) * gather >> 49 & 0xff)
		    << (8 * i);
	return m;
}

/*
 * Whether some p[i] is a and p[i + 1] is b, for i from 0 to 63.  A byte
 * of z is zero where both match; the plain zero-byte test may also flag
 * a byte above a true zero, which only matters for which byte, not
 * whether there is one.
 */
static inline bool
pairsportable(const unsigned char *p, unsigned char a, unsigned char b)
{
	const uint64_t va = lows * a, vb = lows * b;
	uint64_t any = 0, z;

	for (size_t i = 0; i < 8; i++) {
		z = (word(p + 8 * i) ^ va) | (word(p + 8 * i + 1) ^ vb);
		any |= (z - lows) & ~z;
	}
	return (any & lows << 7) != 0;
}

size_t
spanportable(const unsigned char *src, size_t n, unsigned char *dst, int *state)
{
	return walk<marksportable, pairsportable,
	    crowdedbymarks<marksportable, storepicks>>(src, n, dst, state);
}
