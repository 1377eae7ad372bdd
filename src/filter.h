/*
 * The comment filter: copies a stream to another without its block
 * comments.  A comment runs from a slash-star to the next star-slash
 * the filter finds; inside a comment every star takes the character
 * after it along, so only a run of an odd number of stars closes it.
 * Nothing else of any language is known: quotes, line comments and
 * nesting mean nothing, and every byte outside a comment is copied as
 * it is.
 */
#ifndef VARDLE_FILTER_H
#define VARDLE_FILTER_H

#include <cstddef>
#include <cstdio>

/*
 * Where the filter stands between two bytes.  afterslash holds a '/'
 * that may still open a comment; afterstar holds a comment's '*' that
 * takes the next byte along.  A span may end in any of the four.
 */
enum { copying, afterslash, incomment, afterstar };

/*
 * Reads in to its end and writes everything but block comments to out.
 * Returns only at the end of the input or on a read error (ferror(in)
 * tells which).  If a write fails it prints "Error writing to temp
 * file" and ends the process with status 1.  Both streams must be fresh:
 * nothing read from or written to them yet.
 */
void stripcomments(FILE *in, FILE *out);

/* The same, moving the text in blocks of at most blocksize (>= 1) bytes. */
void stripblocks(FILE *in, FILE *out, size_t blocksize);

/*
 * Filters the n bytes at p in place, from *state, and leaves the kept
 * bytes at the start of p; returns how many were kept and updates
 * *state.  *state must not be afterslash on entry: the caller puts the
 * held '/' back in front of the next span instead (or writes it at the
 * end of the input).  Reads and writes nothing outside p[0..n).
 */
size_t stripspan(unsigned char *p, size_t n, int *state);

#endif
