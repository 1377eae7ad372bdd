#include "filter.h"
#include "platform.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__) && !defined(VARDLE_SCALAR)
#include <emmintrin.h>
#define VARDLE_SSE2 1
/*
 * SSSE3 is not in every x86-64, so the code that needs it is compiled for
 * it alone and chosen when the processor has it.
 */
#if defined(__GNUC__) && !defined(VARDLE_NOSSSE3)
#include <tmmintrin.h>
#define VARDLE_SSSE3 1
#endif
#endif

/*
 * Reading into page-aligned buffers lets the kernel copy whole pages;
 * blocks of about a megabyte keep the system calls few while both
 * buffers still sit in the caches.
 */
enum { pagesize = 4096, defblock = 1 << 20 };

void
stripcomments(FILE *in, FILE *out)
{
	if (dostext())
		stripdosblocks(in, out, defblock);
	else
		stripblocks(in, out, defblock);
}

static void
put(const unsigned char *p, size_t n, FILE *out)
{
	if (n > 0 && fwrite(p, 1, n, out) != n) {
		printf("Error writing to temp file\n");
		exit(1);
	}
}

static unsigned char *
pages(size_t n)
{
	return static_cast<unsigned char *>(
	    alignedalloc((n + pagesize - 1) / pagesize * pagesize, pagesize));
}

/*
 * The kept text is written in whole pages from a page-aligned buffer, so
 * that every write but the last fills whole pages of the file and starts
 * on a page of memory, as the reads do.  The tail of a block that does
 * not fill a page waits at the buffer's start for the next block.
 */
void
stripblocks(FILE *in, FILE *out, size_t blocksize)
{
	unsigned char smallin[pagesize], smallout[2 * pagesize + 1];
	unsigned char *src, *dst, *msrc, *mdst;
	size_t n, have, whole;
	int state;

	if (blocksize == 0)
		blocksize = 1;
	msrc = pages(blocksize);
	mdst = pages(pagesize + blocksize + 1);
	if (msrc != NULL && mdst != NULL) {
		src = msrc;
		dst = mdst;
	} else {
		/* Short of memory, small blocks on the stack still do. */
		src = smallin;
		dst = smallout;
		if (blocksize > sizeof(smallin))
			blocksize = sizeof(smallin);
	}

	/* Our own blocks are large; a stdio buffer would only copy them. */
	setvbuf(out, NULL, _IONBF, 0);

	state = copying;
	have = 0;
	for (;;) {
		n = fread(src, 1, blocksize, in);
		if (n > 0) {
			have += stripspan(src, n, dst + have, &state);
			whole = have / pagesize * pagesize;
			put(dst, whole, out);
			memmove(dst, dst + whole, have - whole);
			have -= whole;
		}
		if (n < blocksize && (feof(in) || ferror(in)))
			break;
	}
	/* A '/' that ended the input opened nothing. */
	if (state == afterslash)
		dst[have++] = '/';
	put(dst, have, out);
	alignedfree(msrc);
	alignedfree(mdst);
}

/*
 * The DOS text rules, applied to binary blocks: CR LF is read as LF, a
 * CR before anything else as itself, and the first Ctrl-Z ends the
 * input; every LF is written as CR LF.
 */

/*
 * Reads CR LF as LF in the n bytes at p, in place, and returns how many
 * are left.  A CR at the end of the block is held in *cr until the next
 * block shows what follows it; the caller puts it back in front of that
 * block when it is not an LF, which the byte of room before p allows.
 */
static size_t
crlfin(unsigned char *p, size_t n, int *cr)
{
	unsigned char *r = p, *w = p, *end = p + n, *q;
	size_t k;

	while ((q = static_cast<unsigned char *>(std::memchr(
		    r, '\r', static_cast<size_t>(end - r)))) != NULL) {
		k = static_cast<size_t>(q - r);
		std::memmove(w, r, k);
		w += k;
		if (q + 1 == end) {
			*cr = 1;
			return static_cast<size_t>(w - p);
		}
		if (q[1] != '\n')
			*w++ = '\r';
		r = q + 1;
	}
	k = static_cast<size_t>(end - r);
	std::memmove(w, r, k);
	return static_cast<size_t>(w + k - p);
}

/* Writes the n bytes at p with every LF as CR LF, through room of 2n. */
static void
crlfout(const unsigned char *p, size_t n, unsigned char *room, FILE *out)
{
	const unsigned char *r = p, *end = p + n, *q;
	unsigned char *w = room;
	size_t k;

	while ((q = static_cast<const unsigned char *>(std::memchr(
		    r, '\n', static_cast<size_t>(end - r)))) != NULL) {
		k = static_cast<size_t>(q - r);
		std::memcpy(w, r, k);
		w += k;
		*w++ = '\r';
		*w++ = '\n';
		r = q + 1;
	}
	k = static_cast<size_t>(end - r);
	std::memcpy(w, r, k);
	put(room, static_cast<size_t>(w + k - room), out);
}

void
stripdosblocks(FILE *in, FILE *out, size_t blocksize)
{
	unsigned char smallin[pagesize + 1], smallout[pagesize + 2],
	    smallroom[2 * (pagesize + 2)];
	unsigned char *src, *dst, *room, *msrc, *mdst, *mroom, *p, *z;
	size_t n, got;
	int state, cr, ended;

	if (blocksize == 0)
		blocksize = 1;
	msrc = pages(blocksize + 1);
	mdst = pages(blocksize + 2);
	mroom = pages(2 * (blocksize + 2));
	if (msrc != NULL && mdst != NULL && mroom != NULL) {
		src = msrc;
		dst = mdst;
		room = mroom;
	} else {
		src = smallin;
		dst = smallout;
		room = smallroom;
		if (blocksize > pagesize)
			blocksize = pagesize;
	}
	setvbuf(out, NULL, _IONBF, 0);

	/* Blocks are read to src + 1, so that a held CR fits before them. */
	state = copying;
	cr = ended = 0;
	while (!ended) {
		n = fread(src + 1, 1, blocksize, in);
		if (n < blocksize && (feof(in) || ferror(in)))
			ended = 1;
		z = static_cast<unsigned char *>(std::memchr(src + 1, 0x1a, n));
		if (z != NULL) {
			n = static_cast<size_t>(z - (src + 1));
			ended = 1;
		}
		p = src + 1;
		if (cr && (n == 0 || p[0] != '\n')) {
			*--p = '\r';
			n++;
			cr = 0;
			got = 1 + crlfin(p + 1, n - 1, &cr);
		} else {
			cr = 0;
			got = crlfin(p, n, &cr);
		}
		got = stripspan(p, got, dst, &state);
		crlfout(dst, got, room, out);
	}
	/* A CR with nothing after it is kept; a '/' there opened nothing. */
	got = 0;
	if (cr) {
		src[0] = '\r';
		got = stripspan(src, 1, dst, &state);
	}
	if (state == afterslash)
		dst[got++] = '/';
	crlfout(dst, got, room, out);
	alignedfree(msrc);
	alignedfree(mdst);
	alignedfree(mroom);
}

/*
 * One step of the byte machine, indexed by state and byte class (0
 * other, 1 '/', 2 '*').  Bits 0-1 are the next state, bit 2 keeps a
 * held '/' before the byte, bit 3 keeps the byte.  A '/' is stored
 * where the next kept byte would go but not counted, so that dropping
 * it when a '*' follows costs nothing.
 */
static constexpr unsigned nextmask = 3, commit = 4, keep = 8;
static constexpr unsigned char step[4][3] = {
	{ copying | keep, afterslash, copying | keep }, /* copying */
	{ copying | commit | keep, afterslash | commit, incomment }, /* '/' */
	{ incomment, incomment, afterstar }, /* comment */
	{ incomment, copying, incomment },   /* '*' */
};

static unsigned char
bclass(unsigned char c)
{
	return c == '/' ? 1 : c == '*' ? 2 : 0;
}

static unsigned char *
bytes(const unsigned char *r, const unsigned char *end, unsigned char *w,
    int *state)
{
	unsigned char e;
	int s = *state;

	if (s == afterslash)
		*w = '/';
	while (r < end) {
		e = step[s][bclass(*r)];
		w += (e & commit) != 0;
		*w = *r++;
		w += (e & keep) != 0;
		s = static_cast<int>(e & nextmask);
	}
	*state = s;
	return w;
}

/* Bit i tells whether p[i] is c, for the 64 bytes at p. */
static uint64_t
marks(const unsigned char *p, unsigned char c)
{
	uint64_t m = 0;
#ifdef VARDLE_SSE2
	const __m128i v = _mm_set1_epi8(static_cast<char>(c));
	for (size_t i = 0; i < 4; i++) {
		__m128i b = _mm_loadu_si128(
		    reinterpret_cast<const __m128i *>(p + 16 * i));
		m |= static_cast<uint64_t>(static_cast<uint32_t>(
			 _mm_movemask_epi8(_mm_cmpeq_epi8(b, v))))
		    << (16 * i);
	}
#else
	for (int i = 0; i < 64; i++)
		m |= static_cast<uint64_t>(p[i] == c) << i;
#endif
	return m;
}

/*
 * Marks the byte after each run of an odd number of set bits.  Adding a
 * run's lowest bit carries out just past its end, so the parity of the
 * run is the parity of where the carry lands against where it began.
 * A run that reaches bit 63 marks nothing.
 */
static uint64_t
oddends(uint64_t a)
{
	const uint64_t even = 0x5555555555555555u;
	uint64_t starts = a & ~(a << 1);
	uint64_t evenends = (a + (starts & even)) & ~a;
	uint64_t oddstartends = (a + (starts & ~even)) & ~a;

	return (evenends & ~even) | (oddstartends & even);
}

static int
lowbit(uint64_t m)
{
	return __builtin_ctzll(m);
}

/*
 * Copies a fixed 64 bytes, more than a kept run needs, so that the copy
 * is a few wide moves rather than a call; the caller counts only what
 * it keeps and leaves room for the rest.
 */
static void
copy64(unsigned char *w, const unsigned char *r)
{
	memcpy(w, r, 64);
}

/*
 * The kept text of a window, from byte p on, one comment at a time.
 * Every run of stars in a comment begins on a byte that no '*' takes
 * along, so a comment's closing '/' is the first '/' after a run of odd
 * length, counted from where the comment began.
 */
static unsigned char *
serial(const unsigned char *r, unsigned char *w, uint64_t slash, uint64_t star,
    int p, int *state)
{
	const uint64_t all = ~UINT64_C(0);
	uint64_t opens = slash & (star >> 1), m, a;
	int s = *state, end, run;

	if (s == incomment)
		goto comment;
	for (;;) {
		m = opens & all << p;
		if (m == 0) {
			/* A final '/' waits to see what follows. */
			end = slash >> 63 ? 63 : 64;
			copy64(w, r + p);
			w += end - p;
			s = end == 63 ? afterslash : copying;
			break;
		}
		end = lowbit(m);
		copy64(w, r + p);
		w += end - p;
		p = end + 2;
		if (p == 64) {
			s = incomment;
			break;
		}
	comment:
		/* Runs count from p; a '/' right at p never closes. */
		a = star & all << p;
		m = oddends(a) & slash & all << p << 1;
		if (m == 0) {
			/* An odd run of stars at the end takes the next byte. */
			run = ~a == 0 ? 64 : __builtin_clzll(~a);
			s = run & 1 ? afterstar : incomment;
			break;
		}
		p = lowbit(m) + 1;
		if (p == 64) {
			s = copying;
			break;
		}
	}
	*state = s;
	return w;
}

/*
 * Filters one window of 64 bytes at r, whose '/' and '*' are marked in
 * slash and star, from *state; returns where the next kept byte goes.
 */
static unsigned char *
window(const unsigned char *r, unsigned char *w, uint64_t slash, uint64_t star,
    int *state)
{
	int p = 0, s = *state;

	/* Settle a '/' or '*' held from the last window on its first byte. */
	if (s == afterslash) {
		if (star & 1) {
			s = incomment;
			p = 1;
		} else {
			*w++ = '/';
			s = copying;
		}
	} else if (s == afterstar) {
		/* The byte taken along is neither '/' nor '*' any more. */
		s = slash & 1 ? copying : incomment;
		p = 1;
		slash &= ~UINT64_C(1);
	}
	*state = s;
	return serial(r, w, slash, star, p, state);
}

/*
 * Most windows of code hold no '/', and most of a comment's no '*': those
 * need only the one mask, and are done here.  Returns NULL for any other
 * window, with both its masks made.
 */
static unsigned char *
plain(const unsigned char *r, unsigned char *w, uint64_t *slash, uint64_t *star,
    int s)
{
	if (s == copying && (*slash = marks(r, '/')) == 0) {
		copy64(w, r);
		return w + 64;
	}
	if (s == incomment && (*star = marks(r, '*')) == 0)
		return w;
	if (s != copying)
		*slash = marks(r, '/');
	if (s != incomment)
		*star = marks(r, '*');
	return NULL;
}

/* Windows stop 128 bytes short, so their wide copies stay inside. */
enum { margin = 128 };

#ifdef VARDLE_SSSE3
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
__attribute__((target("ssse3"))) static const unsigned char *
crowded(const unsigned char *r, const unsigned char *end, unsigned char **wp,
    int *state)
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
#endif

size_t
stripspan(const unsigned char *src, size_t n, unsigned char *dst, int *state)
{
	const unsigned char *r = src, *end = src + n;
	unsigned char *w = dst, *next;
	uint64_t slash = 0, star = 0;
#ifdef VARDLE_SSSE3
	const bool wide = __builtin_cpu_supports("ssse3");
	uint64_t opens;
#endif

	while (end - r >= margin) {
		if ((next = plain(r, w, &slash, &star, *state)) != NULL) {
			w = next;
			r += 64;
			continue;
		}
#ifdef VARDLE_SSSE3
		/* A window with one comment at most is quicker taken whole. */
		opens = slash & star >> 1;
		if (wide && (opens & (opens - 1)) != 0) {
			r = crowded(r, end, &w, state);
			continue;
		}
#endif
		w = window(r, w, slash, star, state);
		r += 64;
	}
	w = bytes(r, end, w, state);
	return static_cast<size_t>(w - dst);
}
