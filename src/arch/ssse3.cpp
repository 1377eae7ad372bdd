/*
 * The path for processors with SSSE3: the SSE2 marks, and crowded text
 * eight bytes at a time through a table and a byte shuffle.  This file is
 * compiled with -mssse3.
 */
#include "arch.h"

#ifdef VARDLE_X86
#include <array>

#include <tmmintrin.h>

#include "machine.h"
#include "marks-sse2.h"

/*
 * Crowded text goes eight bytes at a time through a table of what the
 * byte machine does with each eight: for each state it starts in, which
 * of the bytes it keeps (bits 0-7) and where it ends (bits 8-9), in four
 * 16-bit fields.  A group is indexed by its classes as base-3 digits, the
 * first byte lowest.  A '/' that opens a comment is kept here, since the
 * '*' may lie in the next group; the caller drops it.
 */
enum { groups = 6561 };

/*
 * What the machine keeps of four bytes with classes given as base-3
 * digits, from state start (bits 0-3), and where it ends (bits 4-5): a
 * byte is kept if the machine is outside a comment before and after it.
 * Eight bytes are built from two of these, which also keeps the work small
 * enough for every compiler's constant folding.
 */
static constexpr unsigned
quarter(unsigned start, unsigned digits)
{
	unsigned next = 0, kept = 0, s = start;

	for (unsigned k = 0; k < 4; k++, digits /= 3) {
		next = step[s][digits % 3] & nextmask;
		if (s < incomment && next < incomment)
			kept |= 1u << k;
		s = next;
	}
	return kept | s << 4;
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
			hi = q[lo >> 4][i / 81];
			kept = (lo & 15) | (hi & 15) << 4;
			t[i] |= static_cast<uint64_t>(kept | (hi >> 4) << 8)
			    << (16 * start);
		}
	}
	return t;
}

/*
 * For each set of kept bytes of a group, where each comes from, as a
 * byte shuffle, eight to each of the 256 sets; and how many there are.
 */
static constexpr std::array<unsigned char, 2048>
makepicks()
{
	std::array<unsigned char, 2048> t{};
	unsigned n = 0;

	for (unsigned m = 0; m < 256; m++) {
		n = 0;
		for (unsigned k = 0; k < 8; k++)
			if (m >> k & 1)
				t[8 * m + n++] = static_cast<unsigned char>(k);
		for (; n < 8; n++)
			t[8 * m + n] = 0x80;
	}
	return t;
}

static constexpr std::array<unsigned char, 256>
makecounts()
{
	std::array<unsigned char, 256> t{};

	for (unsigned m = 0; m < 256; m++)
		for (unsigned k = 0; k < 8; k++)
			t[m] = static_cast<unsigned char>(t[m] + (m >> k & 1));
	return t;
}

static constexpr std::array<uint64_t, groups> groupkeeps = makegroups();
static constexpr std::array<unsigned char, 2048> picks = makepicks();
static constexpr std::array<unsigned char, 256> counts = makecounts();

/*
 * Filters crowded windows from r on, while they stay crowded (more than
 * one '/' then '*'), a group of eight bytes at a time: the table gives
 * each group's kept bytes and end state from its start state, so the
 * only chain from group to group is a shift and a mask.  Returns the
 * first window it left; *wp is where the next kept byte goes.
 */
const unsigned char *
crowdedssse3(const unsigned char *r, const unsigned char *end,
    unsigned char **wp, int *state)
{
	const __m128i vslash = _mm_set1_epi8('/'), vstar = _mm_set1_epi8('*');
	const __m128i one = _mm_set1_epi8(1), two = _mm_set1_epi8(2);
	const __m128i by3 = _mm_set1_epi16(0x0301),
		      by9 = _mm_set1_epi32(0x90001);
	const __m128i by81 = _mm_set1_epi32(81);
	unsigned char *w = *wp;
	unsigned idx[8], field;
	size_t m;
	uint64_t slash, star, opener, f;
	int s = *state;

	for (; end - r >= margin; r += 64) {
		slash = star = 0;
		for (size_t i = 0; i < 4; i++) {
			__m128i b = _mm_loadu_si128(
			    reinterpret_cast<const __m128i *>(r + 16 * i));
			__m128i a = _mm_cmpeq_epi8(b, vslash);
			__m128i z = _mm_cmpeq_epi8(b, vstar);
			slash |= static_cast<uint64_t>(static_cast<uint32_t>(
				     _mm_movemask_epi8(a)))
			    << (16 * i);
			star |= static_cast<uint64_t>(
				    static_cast<uint32_t>(_mm_movemask_epi8(z)))
			    << (16 * i);
			/* Base-3 digits of each group: pairs, fours, eights. */
			__m128i c = _mm_or_si128(
			    _mm_and_si128(a, one), _mm_and_si128(z, two));
			__m128i y =
			    _mm_madd_epi16(_mm_maddubs_epi16(c, by3), by9);
			y = _mm_add_epi64(
			    y, _mm_mul_epu32(_mm_srli_epi64(y, 32), by81));
			idx[2 * i] =
			    static_cast<unsigned>(_mm_extract_epi16(y, 0));
			idx[2 * i + 1] =
			    static_cast<unsigned>(_mm_extract_epi16(y, 4));
		}
		opener = slash & star >> 1;
		if ((opener & (opener - 1)) == 0)
			break;

		/* A held '/' comes out unless the first byte opens a comment. */
		*w = '/';
		w += s == afterslash && (star & 1) == 0;

		/* The bit where the current state's field begins. */
		field = static_cast<unsigned>(s) * 16;
		for (size_t g = 0; g < 8; g++) {
			f = groupkeeps[idx[g]] >> field;
			field = static_cast<unsigned>(f >> 4) & 0x30;
			m = (f & ~(opener >> 8 * g)) & 0xff;
			/* A '/' at the very end waits for the next window. */
			if (g == 7 && field == afterslash * 16)
				m &= 0x7f;
			__m128i v = _mm_loadl_epi64(
			    reinterpret_cast<const __m128i *>(r + 8 * g));
			__m128i k = _mm_loadl_epi64(
			    reinterpret_cast<const __m128i *>(&picks[8 * m]));
			_mm_storel_epi64(reinterpret_cast<__m128i *>(w),
			    _mm_shuffle_epi8(v, k));
			w += counts[m];
		}
		s = static_cast<int>(field / 16);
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
