/*
 * Fuzz target: the fast filter against the character machine, byte for
 * byte and by the DOS text rules.  The first byte of an input picks how
 * the text is cut into spans and blocks, so that every boundary case is
 * reachable; the rest is the text.  Any difference aborts.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filter.h"
#include "reference.h"

static const size_t cuts[] = { 1, 2, 3, 5, 7, 63, 64, 65, 127, 128, 129, 191,
	200, 255, 256, 4096 };

static std::string
reference(const uint8_t *p, size_t n)
{
	char *buf = NULL;
	size_t len = 0;
	std::string s;
	FILE *in, *out;

	/* fmemopen refuses an empty buffer; an empty text strips to itself. */
	if (n == 0)
		return s;
	in = fmemopen(const_cast<uint8_t *>(p), n, "r");
	out = open_memstream(&buf, &len);
	if (in == NULL || out == NULL || refstrip(in, out) != 0)
		abort();
	fclose(in);
	fclose(out);
	s.assign(buf, len);
	free(buf);
	return s;
}

static std::string
spans(const uint8_t *p, size_t n, size_t cut)
{
	std::vector<unsigned char> dst(cut + 1);
	std::string s;
	int state = copying;

	for (size_t at = 0; at < n; at += cut) {
		size_t len = n - at < cut ? n - at : cut;
		/* A copy of its own, so reading past the span is caught. */
		std::vector<unsigned char> src(p + at, p + at + len);
		size_t k = stripspan(src.data(), len, dst.data(), &state);
		if (k > len + 1)
			abort();
		s.append(reinterpret_cast<char *>(dst.data()), k);
	}
	if (state == afterslash)
		s += '/';
	return s;
}

/* Through real streams; the filter unbuffers its output stream, which a
 * memory stream does not survive, so the output is a temporary file. */
static std::string
blocks(const uint8_t *p, size_t n, size_t blocksize,
    int (*filter)(FILE *, FILE *, size_t))
{
	std::string s;
	char buf[4096];
	size_t k;
	FILE *in, *out;

	if (n == 0)
		return s;
	in = fmemopen(const_cast<uint8_t *>(p), n, "r");
	out = tmpfile();
	if (in == NULL || out == NULL)
		abort();
	filter(in, out, blocksize);
	rewind(out);
	while ((k = fread(buf, 1, sizeof buf, out)) > 0)
		s.append(buf, k);
	fclose(in);
	fclose(out);
	return s;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	size_t cut = cuts[data[0] % (sizeof cuts / sizeof cuts[0])];
	const uint8_t *text = data + 1;
	size_t n = size - 1;
	std::string want = reference(text, n);

	if (spans(text, n, cut) != want)
		abort();
	if (blocks(text, n, cut, stripblocks) != want)
		abort();

	/* The DOS text rules: read them, strip, write them. */
	std::string dos(reinterpret_cast<const char *>(text), n);
	dos = textread(dos);
	want = textwrite(reference(
	    reinterpret_cast<const uint8_t *>(dos.data()), dos.size()));
	if (blocks(text, n, cut, stripdosblocks) != want)
		abort();
	return 0;
}
