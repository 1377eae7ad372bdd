/* ratio.c: prints the ratio of two numbers. */
#include <stdio.h>

int
main(void)
{
	double a = 22, b = 7; /* an old guess at pi */
	double x = a/b;	/* the '/' of a division stays */

	printf("%f\n", x); // a line comment stays too
	/*
	 * A comment over several lines joins the text around it.
	 */return 0;
}
