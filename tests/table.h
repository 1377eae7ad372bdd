/*
 * The end-to-end table: what a run in a fresh directory is given, what
 * it must print and exit with, and every file it must leave.  It runs
 * in the test directory and again on each filesystem.
 */
#ifndef VARDLE_TABLE_H
#define VARDLE_TABLE_H

#include <string>
#include <vector>

#include "harness.h"

inline const std::string prog = "x = a/b; /* ratio */\n";
inline const std::string stripped = "x = a/b; \n";

/*
 * What a row needs of the filesystem beyond plain files and
 * directories.  Links and FIFOs are told from the tree it lays out.
 */
enum {
	casematters = 1, /* names that differ in case are different files */
	casefolds = 2,   /* they are one file */
	symlinks = 4,
	fifos = 8,
	hardlinks = 16,
};

/* Rows for a filesystem where case matters, and rows where it folds. */
extern const std::vector<Case> cases, foldcases;

/* The needs of c, its own and those of the tree it lays out. */
unsigned needs(const Case &c);

#endif
