/*
 * The paths through the filter, one per instruction set, each in a file
 * of its own and each filtering a span exactly as stripspan does.
 * stripspan in dispatch.cpp is the one place that chooses between them,
 * by what the processor has.
 */
#ifndef VARDLE_ARCH_H
#define VARDLE_ARCH_H

#include <cstddef>

/*
 * Where the filter stands between two bytes.  afterslash holds a '/'
 * that may still open a comment; afterstar holds a comment's '*' that
 * a '/' next would close it with.  A span may end in any of the four.
 */
enum { copying, afterslash, incomment, afterstar };

/*
 * Filters the n bytes at src, from *state, into dst; returns how many
 * bytes it wrote there and updates *state.  A '/' held at the end of
 * one span is written by the next one, so dst must have room for n + 1
 * bytes and must not overlap src.  Reads nothing outside src[0..n).
 * The one path chosen for this processor (dispatch.cpp).
 */
size_t
stripspan(const unsigned char *src, size_t n, unsigned char *dst, int *state);

/* Where the SSE2, SSSE3 and AVX2 paths can be built at all. */
#if (defined(__x86_64__) || defined(_M_X64)) && defined(__GNUC__)
#define VARDLE_X86 1
#endif

/* Where the NEON path can be built: every arm64 processor has NEON. */
#if defined(__aarch64__) && defined(__ARM_NEON) && \
    defined(__ORDER_LITTLE_ENDIAN__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define VARDLE_NEON 1
#endif

/* Marks from 64-bit words, and crowded text through the table walk. */
size_t spanportable(
    const unsigned char *src, size_t n, unsigned char *dst, int *state);

#ifdef VARDLE_X86
/* 16-byte compares; SSE2 is in every x86-64. */
size_t
spansse2(const unsigned char *src, size_t n, unsigned char *dst, int *state);
/* The SSE2 marks, with crowded text through a table and pshufb. */
size_t
spanssse3(const unsigned char *src, size_t n, unsigned char *dst, int *state);
/* 32-byte compares, and the SSSE3 path's table walk for crowded text. */
size_t
spanavx2(const unsigned char *src, size_t n, unsigned char *dst, int *state);

#endif

#ifdef VARDLE_NEON
/* 16-byte compares, and tbl for crowded text. */
size_t
spanneon(const unsigned char *src, size_t n, unsigned char *dst, int *state);
#endif

#endif
