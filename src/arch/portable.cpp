/*
 * The path for any processor: the same walk, with marks made a byte at a
 * time.  It is the model the other paths follow.
 */
#include "arch.h"
#include "machine.h"

/* Bit i tells whether p[i] is c, for the 64 bytes at p. */
static inline uint64_t
marksportable(const unsigned char *p, unsigned char c)
{
	uint64_t m = 0;

	for (int i = 0; i < 64; i++)
		m |= static_cast<uint64_t>(p[i] == c) << i;
	return m;
}

size_t
spanportable(const unsigned char *src, size_t n, unsigned char *dst, int *state)
{
	return walk<marksportable, pairsbymarks<marksportable>, nullptr>(
	    src, n, dst, state);
}
