/* The path for every x86-64: 16-byte compares make the marks. */
#include "arch.h"

#ifdef VARDLE_X86
#include "machine.h"
#include "marks-sse2.h"

size_t
spansse2(const unsigned char *src, size_t n, unsigned char *dst, int *state)
{
	return walk<markssse2, pairssse2, nullptr>(src, n, dst, state);
}
#endif
