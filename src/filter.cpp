#include "filter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

/*
 * Reading into a page-aligned buffer lets the kernel copy whole pages;
 * blocks of about a megabyte keep the system calls few while the
 * buffer still fits in the caches.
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

void
stripblocks(FILE *in, FILE *out, size_t blocksize)
{
	unsigned char small[pagesize];
	unsigned char *mem, *blk, *p;
	size_t n, len;
	int state;

	if (blocksize == 0)
		blocksize = 1;

	/*
	 * The page in front of the block holds a '/' that ended the last
	 * block; without memory for that, a block on the stack will do.
	 */
	mem = static_cast<unsigned char *>(std::aligned_alloc(pagesize,
	    pagesize + (blocksize + pagesize - 1) / pagesize * pagesize));
	if (mem != NULL)
		blk = mem + pagesize;
	else {
		blk = small + 1;
		if (blocksize > sizeof(small) - 1)
			blocksize = sizeof(small) - 1;
	}

	/* Our own blocks are large; a stdio buffer would only copy them. */
	setvbuf(out, NULL, _IONBF, 0);

	state = copying;
	for (;;) {
		n = fread(blk, 1, blocksize, in);
		if (n > 0) {
			p = blk;
			len = n;
			if (state == afterslash) {
				*--p = '/';
				len++;
				state = copying;
			}
			put(p, stripspan(p, len, &state), out);
		}
		if (n < blocksize && (feof(in) || ferror(in)))
			break;
	}
	if (state == afterslash)
		put(reinterpret_cast<const unsigned char *>("/"), 1, out);
	std::free(mem);
}

/*
 * One step of the byte machine for crowded text, indexed by state and
 * byte class (0 other, 1 '/', 2 '*').  Bits 0-1 are the next state,
 * bit 2 keeps a held '/' before the byte, bit 3 keeps the byte.  A '/'
 * is stored where the next kept byte would go but not counted, so it
 * costs nothing to drop it when a '*' follows.
 */
enum { next = 3, commit = 4, keep = 8 };
static const unsigned char step[4][3] = {
	/* copying */	 { copying | keep, afterslash, copying | keep },
	/* afterslash */ { copying | commit | keep, afterslash | commit,
			   incomment },
	/* incomment */	 { incomment, incomment, afterstar },
	/* afterstar */	 { incomment, copying, incomment },
};

static unsigned char
bclass(unsigned char c)
{
	return c == '/' ? 1 : c == '*' ? 2 : 0;
}

/* Stretch of crowded text handed to the byte machine at once. */
enum { crowd = 8, stretch = 256 };

size_t
stripspan(unsigned char *p, size_t n, int *state)
{
	unsigned char *r = p, *w = p, *end = p + n, *q, *lim;
	unsigned char e;
	size_t len;
	int s = *state, near = 0;

	/* The writer never passes the reader, so p serves as both. */
	while (r < end) {
		switch (s) {
		case copying:
			q = static_cast<unsigned char *>(
			    memchr(r, '/', static_cast<size_t>(end - r)));
			if (q == NULL)
				q = end;
			len = static_cast<size_t>(q - r);
			if (w != r)
				memmove(w, r, len);
			w += len;
			r = q;
			if (r < end) {
				r++;
				s = afterslash;
			}
			near = len < crowd ? near + 1 : 0;
			break;
		case afterslash:
			if (*r == '*') {
				r++;
				s = incomment;
			} else {
				*w++ = '/';
				s = copying;
			}
			break;
		case incomment:
			q = static_cast<unsigned char *>(
			    memchr(r, '*', static_cast<size_t>(end - r)));
			if (q == NULL)
				r = end;
			else {
				near = q - r < crowd ? near + 1 : 0;
				r = q + 1;
				s = afterstar;
			}
			break;
		case afterstar:
			/* Whatever follows a '*' is taken along with it. */
			s = *r++ == '/' ? copying : incomment;
			break;
		}

		/*
		 * Where the searches keep stopping after a few bytes, stepping
		 * a byte at a time is cheaper than starting them again.
		 */
		if (near >= crowd) {
			lim = static_cast<size_t>(end - r) > stretch ?
			    r + stretch : end;
			if (s == afterslash)
				*w = '/';
			while (r < lim) {
				e = step[s][bclass(*r)];
				w += (e & commit) != 0;
				*w = *r++;
				w += (e & keep) != 0;
				s = e & next;
			}
			near = 0;
		}
	}
	*state = s;
	return static_cast<size_t>(w - p);
}
