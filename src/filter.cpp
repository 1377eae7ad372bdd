#include "filter.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__) && !defined(VARDLE_SCALAR)
#include <emmintrin.h>
#define VARDLE_SSE2 1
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
	return static_cast<unsigned char *>(std::aligned_alloc(
	    pagesize, (n + pagesize - 1) / pagesize * pagesize));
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
	std::free(msrc);
	std::free(mdst);
}

/*
 * One step of the byte machine, indexed by state and byte class (0
 * other, 1 '/', 2 '*').  Bits 0-1 are the next state, bit 2 keeps a
 * held '/' before the byte, bit 3 keeps the byte.  A '/' is stored
 * where the next kept byte would go but not counted, so that dropping
 * it when a '*' follows costs nothing.
 */
static const unsigned nextmask = 3, commit = 4, keep = 8;
static const unsigned char step[4][3] = {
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
 * Filters one window of 64 bytes at r, with 64 bytes more readable
 * after it, from *state; returns where the next kept byte goes.
 */
static unsigned char *
window(const unsigned char *r, unsigned char *w, int *state)
{
	uint64_t slash, star;
	int p = 0, s = *state;

	/*
	 * Most windows of code hold no '/', and most of a comment's no '*':
	 * those need only the one mask.
	 */
	if (s == copying && (slash = marks(r, '/')) == 0) {
		copy64(w, r);
		return w + 64;
	}
	if (s == incomment && (star = marks(r, '*')) == 0)
		return w;
	if (s != copying)
		slash = marks(r, '/');
	if (s != incomment)
		star = marks(r, '*');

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

size_t
stripspan(const unsigned char *src, size_t n, unsigned char *dst, int *state)
{
	const unsigned char *r = src, *end = src + n;
	unsigned char *w = dst;

	/* Windows stop 128 bytes short, so their wide copies stay inside. */
	while (end - r >= 128) {
		w = window(r, w, state);
		r += 64;
	}
	w = bytes(r, end, w, state);
	return static_cast<size_t>(w - dst);
}
