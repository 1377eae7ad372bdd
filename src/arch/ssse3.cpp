/*
 * The path for processors with SSSE3: the SSE2 marks, and crowded text
 * eight bytes at a time through a table and a byte shuffle.  This file is
 * compiled with -mssse3.
 */
#include "arch.h"

#ifdef VARDLE_X86
#include "crowded.h"
#include "marks-sse2.h"

/*
 * Filters crowded windows from r on, while they stay crowded, a group of
 * eight bytes at a time; returns the first window it left, and *wp is
 * where the next kept byte goes.
 */
static const unsigned char *
crowdedssse3(const unsigned char *r, const unsigned char *end,
    unsigned char **wp, int *state)
{
	const __m128i vslash = _mm_set1_epi8('/'), vstar = _mm_set1_epi8('*');
	const __m128i by3 = _mm_set1_epi16(0x0301),
		      powers9 =
			  _mm_setr_epi16(-1, -9, -81, -729, -1, -9, -81, -729);
	unsigned char *w = *wp;
	uint16_t idx[8];
	__m128i any;
	int s = *state;

	for (; end - r >= margin; r += 64) {
		any = _mm_setzero_si128();
		for (size_t i = 0; i < 4; i++) {
			__m128i b = _mm_loadu_si128(
			    reinterpret_cast<const __m128i *>(r + 16 * i));
			__m128i n = _mm_loadu_si128(
			    reinterpret_cast<const __m128i *>(r + 16 * i + 1));
			__m128i a = _mm_cmpeq_epi8(b, vslash);
			__m128i z = _mm_cmpeq_epi8(b, vstar);
			any = _mm_or_si128(
			    any, _mm_and_si128(a, _mm_cmpeq_epi8(n, vstar)));
			/*
			 * Base-3 digits of each group, from each byte's class
			 * negated (the marks are -1): pairs, then the four
			 * pairs weighed by -1, -9, -81 and -729 into two sums,
			 * and the two sums added.
			 */
			__m128i c = _mm_add_epi8(a, _mm_add_epi8(z, z));
			__m128i y =
			    _mm_madd_epi16(_mm_maddubs_epi16(by3, c), powers9);
			y = _mm_add_epi64(y, _mm_srli_epi64(y, 32));
			idx[2 * i] =
			    static_cast<uint16_t>(_mm_extract_epi16(y, 0));
			idx[2 * i + 1] =
			    static_cast<uint16_t>(_mm_extract_epi16(y, 4));
		}
		if (_mm_movemask_epi8(any) == 0)
			break;
		w = keepgroups<storeshuffle>(r, w, idx, 1, &s);
	}
	*wp = w;
	*state = s;
	return r;
}

size_t
spanssse3(const unsigned char *src, size_t n, unsigned char *dst, int *state)
{
	return walk<markssse2, pairssse2, crowdedssse3>(src, n, dst, state);
}
#endif
