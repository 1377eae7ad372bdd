/*
 * Runs at once on one file, on every host: they take turns, and end as
 * runs one after another would.  On Windows the text rules are the DOS
 * ones, and what a run prints and leaves is judged by that model.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "reference.h"

namespace {

#ifdef _WIN32
const bool dosrules = true;
#else
const bool dosrules = false;
#endif

/* What the program prints, as it reaches the file it prints to. */
std::string
said(const std::string &s)
{
	return dosrules ? textwrite(s) : s;
}

/* What a run leaves under the input name. */
std::string
left(const std::string &bytes)
{
	return dosrules ? textwrite(strip(textread(bytes))) : strip(bytes);
}

using Together = Scratch;

/*
 * Each run strips what the one before left.  Stripping this line again
 * and again gives a new text three times, so that a run that read the
 * file before its turn came would leave the wrong one.  The file is long
 * enough for the runs to overlap, shorter where Wine runs them.
 */
TEST_F(Together, RunsOnOneFileStripInTurn)
{
	const std::string line =
	    std::string("x///*/*/*xx***//**/**/") + (dosrules ? "\r\n" : "\n");
	std::string text;

	for (int i = 0; i < (dosrules ? 20000 : 100000); i++)
		text += line;
	const std::string once = left(text);
	ASSERT_NE(left(once), once);
	put("p.c", text);

	/*
	 * The first to take its turn strips the file; each after it finds
	 * the original kept and more to strip, and changes nothing.
	 */
	std::vector<Outcome> got = together(dir, { "p.c", "p.c", "p.c" }, 3);
	int done = 0;
	for (const Outcome &o : got) {
		if (o.status == 0) {
			done++;
			EXPECT_EQ(o.out, said(banner + report("p.CMT")));
		} else {
			EXPECT_EQ(o.status, 1);
			EXPECT_EQ(o.out, said(banner + backupheld("p.CMT")));
		}
	}
	EXPECT_EQ(done, 1);
	Tree t = files();
	EXPECT_TRUE(same(t["p.c"], once));
	EXPECT_TRUE(same(t["p.CMT"], text));
	EXPECT_EQ(t.size(), 2u);
}

} // namespace
