/* refstrip IN OUT: the character-at-a-time filter, for timing only. */
#include <cstdio>

#include "reference.h"

int
main(int argc, char *argv[])
{
	FILE *in, *out;

	if (argc != 3 || (in = fopen(argv[1], "r")) == NULL ||
	    (out = fopen(argv[2], "w")) == NULL) {
		fprintf(stderr, "usage: refstrip in out\n");
		return 2;
	}
	if (refstrip(in, out) == -1 || fclose(out) == EOF) {
		fprintf(stderr, "refstrip: write failed\n");
		return 1;
	}
	return 0;
}
