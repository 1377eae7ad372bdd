#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filter.h"
#include "platform.h"
#include "reference.h"

namespace {

std::string
fast(const std::string &text, size_t blocksize)
{
	return through(text, [blocksize](FILE *in, FILE *out) {
		EXPECT_EQ(stripblocks(in, out, blocksize), 0);
	});
}

std::string
reference(const std::string &text)
{
	return through(
	    text, [](FILE *in, FILE *out) { EXPECT_EQ(refstrip(in, out), 0); });
}

std::string
fastdos(const std::string &text, size_t blocksize)
{
	return through(text, [blocksize](FILE *in, FILE *out) {
		EXPECT_EQ(stripdosblocks(in, out, blocksize), 0);
	});
}

/* The DOS text rules as a model: read them, strip, write them. */
std::string
dosmodel(const std::string &text)
{
	return textwrite(reference(textread(text)));
}

// The strings are std::string so that bytes after a NUL count, but only where the literal has the
// s suffix; a plain literal is cut at its first NUL. The name becomes part of the test name, so it
// must be unique in its table and hold only letters, digits and underscores.
struct Case {
	const char *name;
	std::string in, out;
};

using namespace std::string_literals;

const Case cases[] = {
	{ "comment_between", "a/*x*/b", "ab" },
	{ "lone_slash", "a/b", "a/b" },
	{ "double_slash_copied", "a//b", "a//b" },
	{ "slash_at_end", "x/", "x/" },
	{ "slash_after_open_is_text", "/*/ x */y", "y" },
	{ "two_stars_close", "/* x **/ y */z", " y */z" },
	{ "three_stars_close", "/* x ***/z", "z" },
	{ "four_stars_close", "/* x ****/ y */z", " y */z" },
	{ "empty_comment", "/**/x", "x" },
	{ "star_after_open_closes", "/***/x", "x" },
	{ "boxed_comment", "/*****/x*/y", "x*/y" },
	{ "doc_comment", "int a; /** doc **/\nint b;\n", "int a; \nint b;\n" },
	{ "star_slash_star", "/*a*/*/b", "*/b" },
	{ "star_inside", "a/*b*c*/d", "ad" },
	{ "close_outside_is_text", "a*/b", "a*/b" },
	{ "unclosed_to_end", "ab/*cd", "ab" },
	{ "star_at_end_of_comment", "ab/*cd*", "ab" },
	{ "open_at_very_end", "ab/*", "ab" },
	{ "no_nesting", "a/* /* */b */c", "ab */c" },
	{ "quotes_mean_nothing", "\"/*\"x*/y", "\"y" },
	{ "spans_lines", "a/*one\ntwo*/b\n", "ab\n" },
	{ "slash_before_open", "a//*x*/b", "a/b" },
	{ "slashes_before_open", "///*x*/", "//" },
	{ "comments_back_to_back", "/*a*//*b*/c", "c" },
	{ "close_then_star", "/*a*/*b", "*b" },
	{ "nul_and_ff_copied", "a\0b\xff/\0/\xff"s, "a\0b\xff/\0/\xff"s },
	{ "cr_and_ctrl_z_copied", "a\r\nb\r\x1a/*\r\n*/c\x1a"s,
	    "a\r\nb\r\x1a"
	    "c\x1a"s },
	{ "nul_in_comment", "a/*\0*\0/*/b"s, "ab" },
	{ "empty", "", "" },
};

/* Failures name the case rather than dump its bytes. */
void
PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

class Named : public testing::TestWithParam<Case> {};

TEST_P(Named, AtEveryBlockSize)
{
	const Case &c = GetParam();

	/* Tiny blocks put a '/' or '*' on every possible boundary. */
	for (size_t bs : { 1u, 2u, 3u, 5u, 7u, 4096u, 1u << 20 })
		EXPECT_EQ(fast(c.in, bs), c.out) << "block size " << bs;
	EXPECT_EQ(reference(c.in), c.out) << "reference";
}

INSTANTIATE_TEST_SUITE_P(Filter, Named, testing::ValuesIn(cases),
    [](const testing::TestParamInfo<Case> &i) { return i.param.name; });

// CR LF is read as LF and LF is written as CR LF, so a bare LF gains a CR while a lone CR passes
// through. "a\r\r\nb" reads as a, CR, LF, b and is written back unchanged. Ctrl-Z ends the input
// even inside a comment.
const Case doscases[] = {
	{ "crlf_read_as_lf", "a\r\nb", "a\r\nb" },
	{ "lf_written_as_crlf", "a\nb\n", "a\r\nb\r\n" },
	{ "lone_cr_kept", "a\rb", "a\rb" },
	{ "cr_at_end_kept", "a\r", "a\r" },
	{ "only_cr", "\r", "\r" },
	{ "cr_cr_lf", "a\r\r\nb", "a\r\r\nb" },
	{ "cr_lf_lf", "a\r\n\nb", "a\r\n\r\nb" },
	{ "ctrl_z_ends_input", "ab\x1a/*c*/d", "ab" },
	{ "only_ctrl_z",
	    "\x1a"
	    "abc",
	    "" },
	{ "cr_before_ctrl_z_kept", "a\r\x1a\n", "a\r" },
	{ "ctrl_z_in_comment_ends_it", "a/*b\x1a*/c", "a" },
	{ "slash_before_ctrl_z", "a/\x1a*b*/", "a/" },
	{ "comment_across_crlf", "a/*\r\n*/b\r\n", "ab\r\n" },
	{ "line_end_between_star_and_slash", "/* *\r\n/ */x", "x" },
	{ "lone_cr_between_star_and_slash", "/* *\r/ */x", "x" },
	{ "star_crlf_star_slash", "/* *\r\n*/x", "x" },
	{ "slash_then_crlf_opens_nothing", "a/\r\n*b", "a/\r\n*b" },
	{ "cr_in_comment_dropped", "a/*\r*/b", "ab" },
	{ "nul_and_ff_copied", "a\0\xff\r\n/*\0*/\xff"s, "a\0\xff\r\n\xff"s },
	{ "empty", "", "" },
};

// A fixture of its own keeps the DOS table apart, since a TEST_P body runs for every table
// instantiated on its fixture.
class DosNamed : public testing::TestWithParam<Case> {};

TEST_P(DosNamed, AtEveryBlockSize)
{
	const Case &c = GetParam();

	/* Tiny blocks cut every CR LF, and put a Ctrl-Z at every offset. */
	for (size_t bs : { 1u, 2u, 3u, 5u, 7u, 4096u, 1u << 20 })
		EXPECT_EQ(fastdos(c.in, bs), c.out) << "block size " << bs;
	EXPECT_EQ(dosmodel(c.in), c.out) << "model";
}

INSTANTIATE_TEST_SUITE_P(Dos, DosNamed, testing::ValuesIn(doscases),
    [](const testing::TestParamInfo<Case> &i) { return i.param.name; });

TEST(Filter, DefaultBlocksMatchReference)
{
	std::string text = "int a; /* one */ b = c / d; /** two **/ e;\n";

	// Twelve doublings turn the 43-byte line into 176128 bytes.
	for (int i = 0; i < 12; i++)
		text += text;
	/* The host's own text rules, on Windows the DOS ones. */
	EXPECT_EQ(through(text, stripcomments),
	    dostext() ? dosmodel(text) : reference(text));
}

/* Random text rich in the bytes that matter, against the reference. */
std::string
noise(std::mt19937 &rng, size_t n, const std::string &alphabet)
{
	// Both bounds are inclusive, hence the minus one; an empty alphabet would wrap it around. A
	// byte repeated in the alphabet is drawn more often.
	std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
	std::string s(n, ' ');

	for (char &c : s)
		c = alphabet[pick(rng)];
	return s;
}

TEST(Filter, RandomShortAtTinyBlocks)
{
	const std::string alphabet = "//**/*\n\0\xff"
				     "a "s;
	// The fixed seed makes a failing text come up again on the next run with the same library.
	std::mt19937 rng(20261222);
	std::uniform_int_distribution<size_t> len(0, 64), bs(1, 9);

	for (int i = 0; i < 4000; i++) {
		std::string text = noise(rng, len(rng), alphabet);
		size_t b = bs(rng);
		ASSERT_EQ(fast(text, b), reference(text))
		    << "block size " << b << " input "
		    << testing::PrintToString(text);
	}
}

TEST(Filter, DosRandomAgainstModel)
{
	/* Ctrl-Z is rare, so that most texts go on past the first block. */
	const std::string alphabet = "//**/*\r\n\r\n\r\0\xff"
				     "ab"s;
	std::mt19937 rng(1222);
	std::uniform_int_distribution<size_t> len(0, 300), bs(1, 9), z(0, 40);

	for (int i = 0; i < 1500; i++) {
		std::string text = noise(rng, len(rng), alphabet);
		// About one text in 41 gets a Ctrl-Z, at an offset of 40 or less; the remainder keeps it
		// inside shorter texts. The empty check must come first, or the remainder would divide by
		// zero.
		if (!text.empty() && z(rng) == 0)
			text[z(rng) % text.size()] = '\x1a';
		// Every tenth text fits whole in one block, as none is longer than 300 bytes.
		size_t b = i % 10 == 0 ? 4096 : bs(rng);
		ASSERT_EQ(fastdos(text, b), dosmodel(text))
		    << "block size " << b << " input "
		    << testing::PrintToString(text);
	}
}

TEST(Filter, RandomLongCrowdedAndSparse)
{
	/* Long inputs walk the crowded-text path in and out mid-block. */
	const std::string alphabets[] = { "/*/*/*ab"s, "/**x\n",
		"abcdefgh/ij*k"s, "abcdefghijklmnopqrstuvwxyz/*"s };
	std::mt19937 rng(7);
	std::uniform_int_distribution<size_t> len(1, 200000);

	for (const std::string &a : alphabets)
		for (size_t b : { 1u, 61u, 4096u, 65536u, 1u << 20 }) {
			std::string text = noise(rng, len(rng), a);
			ASSERT_EQ(fast(text, b), reference(text))
			    << "block size " << b << " alphabet " << a;
		}
}

TEST(Filter, RandomStretchesOfCrowdedAndSparseText)
{
	/*
	 * Crowded text is filtered another way than sparse text; stretches
	 * of each, in turn, switch ways in every state and at every offset.
	 */
	const std::string crowded = "/*/*/**ab\n"s, sparse = "abcdefghij/k*"s;
	std::mt19937 rng(31);
	std::uniform_int_distribution<size_t> stretch(1, 700);

	for (int i = 0; i < 100; i++) {
		std::string text;
		// Even rounds start sparse and odd ones crowded, and the kind flips after each stretch.
		for (bool dense = i % 2; text.size() < 20000; dense = !dense)
			text +=
			    noise(rng, stretch(rng), dense ? crowded : sparse);
		const std::string want = reference(text);
		for (size_t b : { 61u, 1u << 20 })
			ASSERT_EQ(fast(text, b), want)
			    << "block size " << b << " input "
			    << testing::PrintToString(text);
	}
}

TEST(Filter, StarRunsAcrossWindowEnds)
{
	/*
	 * Inside a comment, a star ending one 64-byte stretch closes it
	 * with a '/' that begins the next, whatever stars came before it.
	 */
	for (size_t run = 1; run <= 4; run++)
		for (const char *next : { "x", "*", "/", "*/", "**/", "***/" })
			for (size_t end : { 63u, 127u, 191u }) {
				std::string text = "a/*";
				// Places the last star exactly at offset end. With end 63 and two stars, 59
				// fillers take offsets 3 to 61, the stars 62 and 63, and next starts at 64.
				text.append(end + 1 - run - text.size(), 'c');
				text.append(run, '*');
				text += next;
				text.append(150, 'd');
				// If next has not closed the comment, this does, and "x" gives "ae" plus the tail;
				// if "/" has closed it, these bytes are plain text and must be copied.
				text += "*/e";
				text.append(200, 'f');
				const std::string want = reference(text);
				for (size_t b : { 4096u, 1u << 20 })
					ASSERT_EQ(fast(text, b), want)
					    << run << " stars ending at " << end
					    << " before " << next;
			}
}

/* Runs stripspan over text cut at the given lengths, in order. */
std::string
spans(const std::string &text, const std::vector<size_t> &cuts)
{
	std::string got;
	std::vector<unsigned char> dst;
	size_t at = 0;
	// Shared by all the calls, so a '/' or '*' at the end of one span still counts at the start of
	// the next.
	int state = copying;

	for (size_t len : cuts) {
		std::vector<unsigned char> src(
		    text.begin() + static_cast<long>(at),
		    text.begin() + static_cast<long>(at + len));
		// One byte more than the span, because a '/' held back earlier may come out too: after
		// "a/", the one-byte span "b" yields "/b".
		dst.assign(len + 1, 0);
		size_t k = stripspan(src.data(), len, dst.data(), &state);
		EXPECT_LE(k, len + 1);
		got.append(reinterpret_cast<char *>(dst.data()), k);
		at += len;
	}
	// No further byte can turn the held '/' into an opening, so it is text and is added here;
	// stripspan has not output it.
	if (state == afterslash)
		got += '/';
	return got;
}

TEST(Filter, SpanHoldsSlashAndStarAtItsEnd)
{
	/* "a/" holds its '/', "*x*" its '*', and "/b" closes the comment. */
	EXPECT_EQ(spans("a/*x*/b", { 2, 3, 2 }), "ab");
	EXPECT_EQ(spans("a/b", { 2, 1 }), "a/b");
	EXPECT_EQ(spans("a/", { 2 }), "a/");
	EXPECT_EQ(spans("/**/*/", { 1, 2, 1, 2 }), "*/");
}

TEST(Filter, RandomSpansAgainstReference)
{
	/* Spans of every length put window edges on every byte. */
	const std::string alphabet = "//**/*\n\0\xff"
				     "ab"s;
	std::mt19937 rng(99);
	std::uniform_int_distribution<size_t> len(0, 3000), cut(0, 300);

	for (int i = 0; i < 1500; i++) {
		std::string text = noise(rng, len(rng), alphabet);
		std::vector<size_t> cuts;
		for (size_t left = text.size(); left > 0;) {
			// A cut may be 0, so empty spans are tried too and must leave the state as it was.
			size_t c = std::min(left, cut(rng));
			cuts.push_back(c);
			left -= c;
		}
		ASSERT_EQ(spans(text, cuts), reference(text))
		    << testing::PrintToString(text);
	}
}

/*
 * Into a device that refuses every write, the filter stops at the first
 * and says why, whichever path it takes.
 */
TEST(Filter, FailedWriteStopsWithItsCause)
{
	std::string text(100000, 'x');
	int (*filters[])(
	    FILE *, FILE *, size_t) = { stripblocks, stripdosblocks };

	for (auto filter : filters) {
		FILE *in = scratchfile(), *full = fopen("/dev/full", "w");

		if (full == NULL)
			GTEST_SKIP() << "no device here refuses every write";
		ASSERT_NE(in, nullptr);
		fwrite(text.data(), 1, text.size(), in);
		rewind(in);
		errno = 0;
		EXPECT_EQ(filter(in, full, 4096), -1);
		EXPECT_EQ(errno, ENOSPC);
		fclose(in);
		fclose(full);
	}
}

} // namespace
