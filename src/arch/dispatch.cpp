/*
 * The one place that picks the filter's path, by what the processor
 * has; built again for each narrower path the tests try.
 */
#include "arch/arch.h"

#if defined(VARDLE_X86) && !defined(VARDLE_SCALAR)
#include <cpuid.h>
#endif

using spanpath = size_t (*)(
    const unsigned char *, size_t, unsigned char *, int *);

#if defined(VARDLE_X86) && !defined(VARDLE_SCALAR)
/*
 * What the processor has, asked of it directly: __builtin_cpu_supports
 * needs a runtime that not every system's compiler brings (macOS
 * through zig has none).  AVX2 also needs the system to save the wide
 * registers, which XGETBV tells.
 */
enum { ssse3 = 1, avx2 = 2 };

static int
features(void)
{
	unsigned a, b, c, d, lo, hi;
	int f = 0;

	if (__get_cpuid(1, &a, &b, &c, &d) == 0)
		return 0;
	if (c & bit_SSSE3)
		f |= ssse3;
	if ((c & (bit_OSXSAVE | bit_AVX | bit_POPCNT)) !=
	    (bit_OSXSAVE | bit_AVX | bit_POPCNT))
		return f;
	__asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
	(void)hi;
	if ((lo & 6) != 6 || __get_cpuid_count(7, 0, &a, &b, &c, &d) == 0)
		return f;
	if ((b & (bit_AVX2 | bit_BMI | bit_BMI2)) ==
	    (bit_AVX2 | bit_BMI | bit_BMI2))
		f |= avx2;
	return f;
}
#endif

/*
 * The one place that picks a path.  Test builds leave out the wider
 * ones (VARDLE_NOAVX2, VARDLE_NOSSSE3, VARDLE_SCALAR) to try the
 * narrower on this machine.
 */
static spanpath
choose(void)
{
#if defined(VARDLE_X86) && !defined(VARDLE_SCALAR)
	int f = features();

	(void)f;
#if !defined(VARDLE_NOAVX2) && !defined(VARDLE_NOSSSE3)
	if (f & avx2)
		return spanavx2;
#endif
#ifndef VARDLE_NOSSSE3
	if (f & ssse3)
		return spanssse3;
#endif
	return spansse2;
#elif defined(VARDLE_NEON) && !defined(VARDLE_SCALAR)
	return spanneon;
#else
	return spanportable;
#endif
}

/*
 * Chosen at the first span.  The program has one thread, and a guarded
 * static would load the C++ library only for its guard.
 */
static spanpath path;

size_t
stripspan(const unsigned char *src, size_t n, unsigned char *dst, int *state)
{
	if (path == NULL)
		path = choose();
	return path(src, n, dst, state);
}
