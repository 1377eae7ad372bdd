/*
 * The comment filter as the plainest character machine: read one
 * character, look one ahead, push it back, write one.  It is slow on
 * purpose; the fast filter must agree with it on every input.
 */
#ifndef VARDLE_REFERENCE_H
#define VARDLE_REFERENCE_H

#include <cstdio>

/* Returns 0 at the end of the input, -1 if a push-back or write failed. */
inline int
refstrip(FILE *in, FILE *out)
{
	int c, d, incomment = 0;

	while ((c = getc(in)) != EOF) {
		if (incomment) {
			/* A '*' takes its follower along, whatever it is. */
			if (c == '*' && (d = getc(in)) == '/')
				incomment = 0;
			continue;
		}
		if (c == '/') {
			if ((d = getc(in)) == '*') {
				incomment = 1;
				continue;
			}
			if (d != EOF && ungetc(d, in) == EOF)
				return -1;
		}
		if (putc(c, out) == EOF)
			return -1;
	}
	return 0;
}

#endif
