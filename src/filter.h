/*
 * The comment filter: copies a stream to another without its block
 * comments.  A comment runs from a slash-star to the first star-slash
 * after it, as in C; the star of the opener does not count, so a slash
 * right after the opener closes nothing.
 * Nothing else of any language is known: quotes, line comments and
 * nesting mean nothing, and every byte outside a comment is copied as
 * it is, or as the DOS text rules read and write it.
 */
#ifndef VARDLE_FILTER_H
#define VARDLE_FILTER_H

#include <cstddef>
#include <cstdio>

/* The states a span starts and ends in, and stripspan(), one span's filter. */
#include "arch/arch.h"

/*
 * The sizes stripcomments moves the text in: blocks read, and the pieces
 * the kept text is written in, as a number of blocks.
 */
enum { defblock = 1 << 17, writeblocks = 16 };

/*
 * Reads in to its end and writes everything but block comments to out.
 * Where the host's text files follow the DOS rules, as platform.h tells,
 * the text is read and written by them.  Returns only at the end of the
 * input or on a read error (ferror(in) tells which), 0 then; -1 as
 * soon as a write fails, with the errno it left.  Both streams must be
 * fresh, opened as platform.h opens them: nothing read from or written
 * to them yet.  The other two return the same.
 */
int stripcomments(FILE *in, FILE *out);

/* Byte for byte, moving the text in blocks of at most blocksize (>= 1) bytes. */
int stripblocks(FILE *in, FILE *out, size_t blocksize);

/*
 * By the DOS text rules, from binary streams: CR LF in the input is read
 * as LF and a lone CR as itself, the first Ctrl-Z ends the input, and
 * every LF is written as CR LF.  Blocks of at most blocksize (>= 1)
 * bytes; memory in proportion to blocksize alone.
 */
int stripdosblocks(FILE *in, FILE *out, size_t blocksize);

#endif
