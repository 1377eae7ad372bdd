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

constexpr std::array<uint64_t, groups> groupkeeps = makegroups();
constexpr std::array<unsigned char, pickslen> picks = makepicks();
constexpr std::array<unsigned char, 512> ones = makeones();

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
		w = keepgroups(r, w, idx, 1, &s);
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
