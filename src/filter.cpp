/*
 * The filter's streams: blocks in, the chosen path over each
 * (arch/dispatch.cpp), blocks out.
 */
#include "filter.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"

/*
 * Reading into page-aligned buffers lets the kernel copy whole pages.
 * A block of 128 KiB stays in the processor's second-level cache while
 * it is filtered, and costs no more to read than a larger one; the kept
 * text leaves in writes of sixteen blocks, since the page cache takes
 * two megabytes in one write markedly cheaper than in several.  The
 * DOS rules keep blocks of a megabyte, read and written alike.
 */
enum { pagesize = 4096, dosblock = 1 << 20 };

int
stripcomments(FILE *in, FILE *out)
{
	if (dostext())
		return stripdosblocks(in, out, dosblock);
	return stripblocks(in, out, defblock);
}

static int
put(const unsigned char *p, size_t n, FILE *out)
{
	return n > 0 && fwrite(p, 1, n, out) != n ? -1 : 0;
}

/*
 * The filter's buffers, each in a slot of its own, n bytes at least,
 * kept from one call to the next: a run of many files makes them once,
 * and holds the same memory however many it strips.  NULL, the slot
 * empty, when there is no memory.
 */
enum { insrc, indst, inroom, slots };

static unsigned char *
pages(int slot, size_t n)
{
	static unsigned char *kept[slots];
	static size_t sizes[slots];

	n = (n + pagesize - 1) / pagesize * pagesize;
	if (kept[slot] != NULL && sizes[slot] >= n)
		return kept[slot];
	alignedfree(kept[slot]);
	kept[slot] = static_cast<unsigned char *>(alignedalloc(n, pagesize));
	sizes[slot] = kept[slot] != NULL ? n : 0;
	return kept[slot];
}

/*
 * The kept text is written in pieces of a fixed size, a whole number of
 * pages, from a page-aligned buffer, so that every write but the last
 * starts on a page of memory and fills whole pages of the file at places
 * that are multiples of its size.  What a block adds past a piece waits
 * at the buffer's start for the next.
 */
int
stripblocks(FILE *in, FILE *out, size_t blocksize)
{
	unsigned char smallin[pagesize], smallout[2 * pagesize + 1];
	unsigned char *src, *dst, *msrc, *mdst;
	size_t n, have, piece;
	int state;

	if (blocksize == 0)
		blocksize = 1;
	piece = (writeblocks * blocksize + pagesize - 1) / pagesize * pagesize;
	msrc = pages(insrc, blocksize);
	mdst = pages(indst, piece + blocksize + 1);
	if (msrc != NULL && mdst != NULL) {
		src = msrc;
		dst = mdst;
	} else {
		/* Short of memory, small blocks on the stack still do. */
		src = smallin;
		dst = smallout;
		if (blocksize > sizeof(smallin))
			blocksize = sizeof(smallin);
		piece = pagesize;
	}

	/* Our own blocks are large; a stdio buffer would only copy them. */
	setvbuf(out, NULL, _IONBF, 0);

	state = copying;
	have = 0;
	for (;;) {
		n = fread(src, 1, blocksize, in);
		if (n > 0) {
			/* Less than a piece is waiting, so one piece at most is full. */
			have += stripspan(src, n, dst + have, &state);
			if (have >= piece) {
				if (put(dst, piece, out) == -1)
					return -1;
				memmove(dst, dst + piece, have - piece);
				have -= piece;
			}
		}
		if (n < blocksize && (feof(in) || ferror(in)))
			break;
	}
	/* A '/' that ended the input opened nothing. */
	if (state == afterslash)
		dst[have++] = '/';
	return put(dst, have, out);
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
static int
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
	return put(room, static_cast<size_t>(w + k - room), out);
}

int
stripdosblocks(FILE *in, FILE *out, size_t blocksize)
{
	unsigned char smallin[pagesize + 1], smallout[pagesize + 2],
	    smallroom[2 * (pagesize + 2)];
	unsigned char *src, *dst, *room, *msrc, *mdst, *mroom, *p, *z;
	size_t n, got;
	int state, cr, ended;

	if (blocksize == 0)
		blocksize = 1;
	msrc = pages(insrc, blocksize + 1);
	mdst = pages(indst, blocksize + 2);
	mroom = pages(inroom, 2 * (blocksize + 2));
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
		if (crlfout(dst, got, room, out) == -1)
			return -1;
	}
	/* A CR with nothing after it is kept; a '/' there opened nothing. */
	got = 0;
	if (cr) {
		src[0] = '\r';
		got = stripspan(src, 1, dst, &state);
	}
	if (state == afterslash)
		dst[got++] = '/';
	return crlfout(dst, got, room, out);
}
