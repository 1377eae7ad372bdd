/*
 * The byte machine of the comment filter and the window walk that every
 * path shares.  Each path's source file includes this with its own
 * instruction set and gives the walk its way of marking bytes, so that
 * the whole walk is compiled, inlined, for that instruction set.
 * Everything here is static: nothing is shared between two paths'
 * object files.
 */
#ifndef VARDLE_ARCH_MACHINE_H
#define VARDLE_ARCH_MACHINE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "arch.h"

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
	{ incomment, copying, afterstar },   /* '*' */
};

static inline unsigned char
bclass(unsigned char c)
{
	return c == '/' ? 1 : c == '*' ? 2 : 0;
}

static inline unsigned char *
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

static inline int
lowbit(uint64_t m)
{
	return __builtin_ctzll(m);
}

/*
 * 32 bytes that may sit anywhere and alias anything.  The compiler
 * expands a 64-byte memcpy into 16-byte moves that load the bytes again;
 * as two of these, a window whose halves its test has just loaded is
 * stored straight from those registers.
 */
typedef unsigned char half
    __attribute__((vector_size(32), aligned(1), may_alias));

/*
 * Copies a fixed 64 bytes, more than a kept run needs, so that the copy
 * is a few wide moves rather than a call; the caller counts only what
 * it keeps and leaves room for the rest.
 */
static inline void
copy64(unsigned char *w, const unsigned char *r)
{
	half a = *reinterpret_cast<const half *>(r);
	half b = *reinterpret_cast<const half *>(r + 32);

	*reinterpret_cast<half *>(w) = a;
	*reinterpret_cast<half *>(w + 32) = b;
}

/*
 * The kept text of a window, from byte p on, one comment at a time.  A
 * comment ends at the first '/' after a '*' of its own, so the star of
 * its opener, which lies before p, never counts.
 */
static inline unsigned char *
serial(const unsigned char *r, unsigned char *w, uint64_t slash, uint64_t star,
    uint64_t p, int *state)
{
	const uint64_t all = ~UINT64_C(0);
	uint64_t opens = slash & (star >> 1), m, end;
	int s = *state;

	if (s == incomment)
		goto comment;
	for (;;) {
		m = opens & all << p;
		if (m == 0) {
			/* A final '/' waits to see what follows. */
			end = 64 - (slash >> 63);
			copy64(w, r + p);
			w += end - p;
			s = end == 63 ? afterslash : copying;
			break;
		}
		end = static_cast<uint64_t>(lowbit(m));
		copy64(w, r + p);
		w += end - p;
		p = end + 2;
		if (p == 64) {
			s = incomment;
			break;
		}
	comment:
		m = (star & all << p) << 1 & slash;
		if (m == 0) {
			/* A star at the end may close with the next window's '/'. */
			s = star >> 63 != 0 ? afterstar : incomment;
			break;
		}
		p = static_cast<uint64_t>(lowbit(m)) + 1;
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
static inline unsigned char *
window(const unsigned char *r, unsigned char *w, uint64_t slash, uint64_t star,
    int *state)
{
	uint64_t p = 0;
	int s = *state;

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
		/*
		 * A '/' first closes the comment; a star there counts as any
		 * other star of the comment.
		 */
		if (slash & 1) {
			s = copying;
			p = 1;
		} else
			s = incomment;
	}
	*state = s;
	return serial(r, w, slash, star, p, state);
}

/*
 * Whether some byte of the 64 at p is a and the byte after it is b; the
 * byte after the window, p[64], counts as well.
 */
using pairtest = bool (*)(
    const unsigned char *p, unsigned char a, unsigned char b);

/*
 * Most windows are done with one test: code without a comment opener is
 * kept whole, and comment without a star before a '/' is dropped whole.
 * The test looks one byte past the window, so code ending in a '/' that
 * opens nothing is kept at once, and a comment's last star that closes
 * it with the next window's first byte is seen here.
 * One test for code with a '/' and code without one leaves no branch
 * between the two, which headers flip between unpredictably, and its
 * compares fold into one vector test.  Returns NULL for any other
 * window, with both its masks made.
 */
template <uint64_t (*marks)(const unsigned char *, unsigned char),
    pairtest pairs>
static inline unsigned char *
plain(const unsigned char *r, unsigned char *w, uint64_t *slash, uint64_t *star,
    int state)
{
	if (state == copying) {
		if (!pairs(r, '/', '*')) {
			copy64(w, r);
			return w + 64;
		}
	} else if (state == incomment) {
		if (!pairs(r, '*', '/'))
			return w;
	}
	*slash = marks(r, '/');
	*star = marks(r, '*');
	return NULL;
}

/* The pair test made of two sets of marks, for paths without a better one. */
template <uint64_t (*marks)(const unsigned char *, unsigned char)>
static inline bool
pairsbymarks(const unsigned char *p, unsigned char a, unsigned char b)
{
	return (marks(p, a) & marks(p + 1, b)) != 0;
}

/* Windows stop 128 bytes short, so their wide copies stay inside. */
enum { margin = 128 };

/*
 * What a path's crowded walk looks like: filters windows from r on while
 * they stay crowded, and returns the first one it left.  It is entered
 * at a window with two comment openers or more, and left at the first
 * window with none: once in, a window with a single opener costs less
 * in the walk than the way back out and in again, but the walk costs
 * more than the serial way for a lone comment met in plain text.
 */
using crowdedwalk = const unsigned char *(*)(const unsigned char *r,
    const unsigned char *end, unsigned char **wp, int *state);

/*
 * stripspan over a path's marks, and its crowded walk where it has one
 * (NULL where not).
 */
template <uint64_t (*marks)(const unsigned char *, unsigned char),
    pairtest pairs, crowdedwalk crowded>
static inline size_t
walk(const unsigned char *src, size_t n, unsigned char *dst, int *state)
{
	const unsigned char *r = src, *end = src + n;
	unsigned char *w = dst, *next, *cw;
	uint64_t slash = 0, star = 0, opens;
	/*
	 * The state and the write pointer stay in registers: the kept bytes
	 * are stored through an unsigned char pointer, which may alias
	 * anything whose address has escaped, so only copies of the two are
	 * handed to the crowded walk.
	 */
	int s = *state, cs;

	while (end - r >= margin) {
		if ((next = plain<marks, pairs>(r, w, &slash, &star, s)) !=
		    NULL) {
			w = next;
			r += 64;
			continue;
		}
		/* A window with one comment at most is quicker taken whole. */
		opens = slash & star >> 1;
		if (crowded != NULL && (opens & (opens - 1)) != 0) {
			cs = s;
			cw = w;
			r = crowded(r, end, &cw, &cs);
			s = cs;
			w = cw;
			continue;
		}
		w = window(r, w, slash, star, &s);
		r += 64;
	}
	w = bytes(r, end, w, &s);
	*state = s;
	return static_cast<size_t>(w - dst);
}

#endif
