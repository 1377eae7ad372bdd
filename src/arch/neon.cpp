/*
 * The path for arm64, where every processor has NEON: 16-byte compares
 * narrowed to 64-bit masks make the marks, and crowded text goes through
 * the table walk with tbl as its byte shuffle.
 */
#include "arch.h"

#ifdef VARDLE_NEON
#include <arm_neon.h>

#include "crowded.h"
#include "machine.h"

/*
 * Bit i tells whether p[i] is c, for the 64 bytes at p.  Each compare
 * keeps its byte's bit of a byte of the mask, and three rounds of
 * pairwise adds sum every eight bytes into one.
 */
static inline uint64_t
marksneon(const unsigned char *p, unsigned char c)
{
	static const uint8_t weights[16] = { 1, 2, 4, 8, 16, 32, 64, 128, 1, 2,
		4, 8, 16, 32, 64, 128 };
	const uint8x16_t v = vdupq_n_u8(c), bits = vld1q_u8(weights);
	uint8x16_t m[4];

	for (size_t i = 0; i < 4; i++)
		m[i] = vandq_u8(vceqq_u8(vld1q_u8(p + 16 * i), v), bits);
	uint8x16_t s = vpaddq_u8(vpaddq_u8(m[0], m[1]), vpaddq_u8(m[2], m[3]));
	s = vpaddq_u8(s, s);
	return vgetq_lane_u64(vreinterpretq_u64_u8(s), 0);
}

/* Whether some p[i] is a and p[i + 1] is b, for i from 0 to 63. */
static inline bool
pairsneon(const unsigned char *p, unsigned char a, unsigned char b)
{
	const uint8x16_t va = vdupq_n_u8(a), vb = vdupq_n_u8(b);
	uint8x16_t t = vdupq_n_u8(0);

	for (size_t i = 0; i < 4; i++)
		t = vorrq_u8(t,
		    vandq_u8(vceqq_u8(vld1q_u8(p + 16 * i), va),
			vceqq_u8(vld1q_u8(p + 16 * i + 1), vb)));
	return vmaxvq_u8(t) != 0;
}

/* A group's kept bytes by tbl, which gives zero for the places 0x80. */
static inline void
storetbl(
    unsigned char *w, const unsigned char *r, size_t g, const unsigned char *k)
{
	uint8x16_t v;

	if (g == 0)
		v = vextq_u8(vdupq_n_u8('/'), vld1q_u8(r), 15);
	else
		v = vld1q_u8(r + 8 * g - 1);
	vst1q_u8(w, vqtbl1q_u8(v, vld1q_u8(k)));
}

size_t
spanneon(const unsigned char *src, size_t n, unsigned char *dst, int *state)
{
	return walk<marksneon, pairsneon, crowdedbymarks<marksneon, storetbl>>(
	    src, n, dst, state);
}
#endif
