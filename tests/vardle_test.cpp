/*
 * End-to-end tests: each case runs the built vardle in a fresh
 * temporary directory and checks standard output byte for byte, that
 * standard error stays empty, the exit status, and every file left.
 */
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using namespace std::string_literals;

const std::string prog = "x = a/b; /* ratio */\n";
const std::string stripped = "x = a/b; \n";

struct Case {
	const char *name;
	Tree before;
	std::vector<std::string> args;
	int status;
	std::string out;
	Tree after;
};

const Case cases[] = {
	{ "typical_run", { { "PROG.C", prog } }, { "PROG.C" }, 0,
	    banner + report("PROG.CMT"),
	    { { "PROG.C", stripped }, { "PROG.CMT", prog } } },
	{ "no_argument", { { "PROG.C", prog } }, {}, 1, usage,
	    { { "PROG.C", prog } } },
	{ "two_arguments", { { "PROG.C", prog } }, { "PROG.C", "PROG.C" }, 1,
	    usage, { { "PROG.C", prog } } },
	{ "missing_file", {}, { "nope.c" }, 1, openfail("nope.c"), {} },
	{ "name_as_typed", {}, { "./No Such.C" }, 1, openfail("./No Such.C"),
	    {} },
	{ "directory_refused", { { "src.d", dirmark } }, { "src.d" }, 1,
	    openfail("src.d"), { { "src.d", dirmark } } },
	{ "device_refused", {}, { "/dev/null" }, 1, openfail("/dev/null"), {} },
	{ "reserved_upper", { { "PROG.CMT", prog } }, { "PROG.CMT" }, 1,
	    banner + reserved, { { "PROG.CMT", prog }, { tmp, "" } } },
	{ "reserved_lower", { { "prog.cmt", prog } }, { "prog.cmt" }, 1,
	    banner + reserved, { { "prog.cmt", prog }, { tmp, "" } } },
	{ "reserved_mixed", { { "prog.Cmt", prog } }, { "prog.Cmt" }, 1,
	    banner + reserved, { { "prog.Cmt", prog }, { tmp, "" } } },
	{ "reserved_dot_first", { { ".cmt", prog } }, { ".cmt" }, 1,
	    banner + reserved, { { ".cmt", prog }, { tmp, "" } } },
	{ "cmt_not_last", { { "prog.cmt.c", prog } }, { "prog.cmt.c" }, 0,
	    banner + report("prog.CMT"),
	    { { "prog.cmt.c", stripped }, { "prog.CMT", prog } } },
	{ "cmt_longer", { { "prog.cmtx", prog } }, { "prog.cmtx" }, 0,
	    banner + report("prog.CMT"),
	    { { "prog.cmtx", stripped }, { "prog.CMT", prog } } },
	{ "space_before_dot", { { "my prog.cmt", prog } }, { "my prog.cmt" }, 0,
	    banner + report("my prog.CMT"),
	    { { "my prog.cmt", stripped }, { "my prog.CMT", prog } } },
	{ "backup_is_input", { { "my prog.CMT", prog } }, { "my prog.CMT" }, 1,
	    banner + reserved, { { "my prog.CMT", prog }, { tmp, "" } } },
	{ "backup_is_input_respelled", { { "prog.CMT", prog } },
	    { "./prog.CMT" }, 1, banner + reserved,
	    { { "prog.CMT", prog }, { tmp, "" } } },
	{ "no_extension", { { "NOTES", prog } }, { "NOTES" }, 0,
	    banner + report("NOTES.CMT"),
	    { { "NOTES", stripped }, { "NOTES.CMT", prog } } },
	{ "many_dots", { { "a.b.c", prog } }, { "a.b.c" }, 0,
	    banner + report("a.CMT"),
	    { { "a.b.c", stripped }, { "a.CMT", prog } } },
	{ "dot_first", { { ".c", prog } }, { ".c" }, 0,
	    banner + report(".c.CMT"),
	    { { ".c", stripped }, { ".c.CMT", prog } } },
	{ "dot_in_directory",
	    { { "dir.d", dirmark }, { "dir.d/prog.c", prog } },
	    { "dir.d/prog.c" }, 0, banner + report("dir.CMT"),
	    { { "dir.d", dirmark }, { "dir.d/prog.c", stripped },
		{ "dir.CMT", prog } } },
	{ "cmt_in_directory",
	    { { "dir.d", dirmark }, { "dir.d/prog.cmt", prog } },
	    { "dir.d/prog.cmt" }, 0, banner + report("dir.CMT"),
	    { { "dir.d", dirmark }, { "dir.d/prog.cmt", stripped },
		{ "dir.CMT", prog } } },
	{ "old_backup_replaced", { { "p.c", prog }, { "p.CMT", "old" } },
	    { "p.c" }, 0, banner + report("p.CMT"),
	    { { "p.c", stripped }, { "p.CMT", prog } } },
	{ "old_temp_emptied", { { "p.c", "a/**/b" }, { tmp, "junk" } },
	    { "p.c" }, 0, banner + report("p.CMT"),
	    { { "p.c", "ab" }, { "p.CMT", "a/**/b" } } },
	{ "unclosed_comment", { { "p.c", "ab/*cd" } }, { "p.c" }, 0,
	    banner + report("p.CMT"),
	    { { "p.c", "ab" }, { "p.CMT", "ab/*cd" } } },
	{ "empty_file", { { "p.c", "" } }, { "p.c" }, 0,
	    banner + report("p.CMT"), { { "p.c", "" }, { "p.CMT", "" } } },
	{ "bytes_as_they_are", { { "p.c", "a\r\n\0\xff\x1a/*\r\n*/b\x1a z"s } },
	    { "p.c" }, 0, banner + report("p.CMT"),
	    { { "p.c",
		  "a\r\n\0\xff\x1a"
		  "b\x1a z"s },
		{ "p.CMT", "a\r\n\0\xff\x1a/*\r\n*/b\x1a z"s } } },
	{ "temp_is_directory", { { "p.c", prog }, { tmp, dirmark } }, { "p.c" },
	    1, tempfail, { { "p.c", prog }, { tmp, dirmark } } },
	{ "temp_is_link_elsewhere",
	    { { "p.c", prog }, { "other", "keep" }, { tmp, "<link other>" } },
	    { "p.c" }, 1, tempfail,
	    { { "p.c", prog }, { "other", "keep" }, { tmp, "<link other>" } } },
	{ "temp_is_dangling_link", { { "p.c", prog }, { tmp, "<link gone>" } },
	    { "p.c" }, 1, tempfail,
	    { { "p.c", prog }, { tmp, "<link gone>" } } },
	{ "temp_is_hard_link",
	    { { "p.c", prog }, { "other", "keep" }, { tmp, "<hard other>" } },
	    { "p.c" }, 1, tempfail,
	    { { "p.c", prog }, { "other", "keep" }, { tmp, "keep" } } },
	{ "temp_is_fifo", { { "p.c", prog }, { tmp, "<fifo>" } }, { "p.c" }, 1,
	    tempfail, { { "p.c", prog }, { tmp, "<fifo>" } } },
	{ "input_is_temp", { { tmp, prog } }, { tmp }, 1, tempreserved,
	    { { tmp, prog } } },
	{ "input_is_temp_respelled", { { tmp, prog } }, { "./" + tmp }, 1,
	    tempreserved, { { tmp, prog } } },
	{ "backup_is_full_directory",
	    { { "p.c", prog }, { "p.CMT", dirmark }, { "p.CMT/keep", "k" } },
	    { "p.c" }, 2, banner + report("p.CMT") + trouble + trouble,
	    { { "p.c", prog }, { "p.CMT", dirmark }, { "p.CMT/keep", "k" },
		{ tmp, stripped } } },
	{ "backup_is_empty_directory",
	    { { "p.c", prog }, { "p.CMT", dirmark } }, { "p.c" }, 2,
	    banner + report("p.CMT") + trouble + trouble,
	    { { "p.c", prog }, { "p.CMT", dirmark }, { tmp, stripped } } },
};

/* Failures name the case rather than dump its bytes. */
void
PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

class Driver : public Scratch, public testing::WithParamInterface<Case> {};

TEST_P(Driver, Run)
{
	const Case &c = GetParam();

	lay(c.before);
	Outcome r = vardle(dir, c.args);
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, c.status);
	EXPECT_EQ(files(), c.after);
}

INSTANTIATE_TEST_SUITE_P(Vardle, Driver, testing::ValuesIn(cases),
    [](const testing::TestParamInfo<Case> &i) { return i.param.name; });

using Links = Scratch;

/* Links that make the input the temporary file under another name. */
TEST_F(Links, InputLinkedToTempIsRefused)
{
	struct {
		const char *how;
		std::function<int(const std::string &, const std::string &)>
		    make;
	} kinds[] = {
		{ "hard link",
		    [](const std::string &d, const std::string &to) {
			    return link((d + "/p.c").c_str(), to.c_str());
		    } },
		{ "symbolic link",
		    [](const std::string &, const std::string &to) {
			    return symlink("p.c", to.c_str());
		    } },
	};

	for (const auto &k : kinds) {
		SCOPED_TRACE(k.how);
		put("p.c", prog);
		ASSERT_EQ(k.make(dir, path(tmp)), 0);
		Outcome r = vardle(dir, { "p.c" });
		EXPECT_EQ(r.out, tempreserved);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(slurp(path("p.c")), prog);
		unlink(path(tmp).c_str());
	}
}

TEST_F(Scratch, FifoRefusedWithoutWaiting)
{
	ASSERT_EQ(mkfifo(path("pipe.c").c_str(), 0600), 0);
	Outcome r = vardle(dir, { "pipe.c" });
	EXPECT_EQ(r.out, openfail("pipe.c"));
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(files(), (Tree{ { "pipe.c", "<fifo>" } }));
}

TEST_F(Scratch, SecondRunKeepsStrippedTextAsBackup)
{
	put("p.c", prog);
	ASSERT_EQ(vardle(dir, { "p.c" }).status, 0);
	Outcome r = vardle(dir, { "p.c" });
	EXPECT_EQ(r.out, banner + report("p.CMT"));
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(
	    files(), (Tree{ { "p.c", stripped }, { "p.CMT", stripped } }));
}

TEST_F(Scratch, StrippedFileKeepsPermissions)
{
	for (mode_t m : { 0600u, 0640u, 0755u, 0444u }) {
		SCOPED_TRACE(m);
		put("p.c", prog);
		ASSERT_EQ(chmod(path("p.c").c_str(), m), 0);
		ASSERT_EQ(vardle(dir, { "p.c" }).status, 0);
		struct stat sb;
		ASSERT_EQ(stat(path("p.c").c_str(), &sb), 0);
		EXPECT_EQ(sb.st_mode & 07777, m);
		ASSERT_EQ(stat(path("p.CMT").c_str(), &sb), 0);
		EXPECT_EQ(sb.st_mode & 07777, m);
		unlink(path("p.CMT").c_str());
	}
}

TEST_F(Scratch, ReadErrorStopsBeforeSwap)
{
	/* Reading a process's own memory from offset 0 fails with EIO. */
	Outcome r = vardle(dir, { "/proc/self/mem" });
	EXPECT_EQ(r.out, banner + readerr("/proc/self/mem"));
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(files(), (Tree{ { tmp, "" } }));
}

/* Writes refused past a file-size limit, first or last ones only. */
TEST_F(Scratch, WriteErrorStopsBeforeSwap)
{
	std::string text;
	for (int i = 0; i < 20000; i++)
		text += "line /* gone */ " + std::to_string(i) + "\n";
	std::string want;
	for (int i = 0; i < 20000; i++)
		want += "line  " + std::to_string(i) + "\n";

	struct {
		const char *when;
		long long limit;
	} limits[] = {
		{ "at the first write", 0 },
		{ "midway", static_cast<long long>(want.size() / 2) },
		{ "on the last byte", static_cast<long long>(want.size() - 1) },
	};
	/* The input must fit under the limit to be laid out at all. */
	for (const auto &l : limits) {
		SCOPED_TRACE(l.when);
		put("p.c", text);
		Outcome r = vardle(dir, { "p.c" }, l.limit);
		EXPECT_EQ(r.out, banner + writeerr);
		EXPECT_EQ(r.status, 1);
		Tree t = files();
		EXPECT_EQ(t.size(), 2u);
		EXPECT_EQ(t["p.c"], text);
		EXPECT_EQ(t[tmp], want.substr(0, static_cast<size_t>(l.limit)));
	}
	/* One byte more and it goes through: the limit is what failed. */
	put("p.c", text);
	Outcome r = vardle(dir, { "p.c" }, static_cast<long long>(text.size()));
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(slurp(path("p.c")), want);
}

TEST_F(Scratch, OtherFilesystemLeavesCopyHere)
{
	struct stat here, shm;
	if (stat("/dev/shm", &shm) == -1 || stat(dir.c_str(), &here) == -1 ||
	    here.st_dev == shm.st_dev || access("/dev/shm", W_OK) == -1)
		GTEST_SKIP() << "no second filesystem at /dev/shm";

	char t[] = "/dev/shm/vardle-XXXXXX";
	ASSERT_NE(mkdtemp(t), nullptr);
	std::string far = t, input = far + "/p.c", backup = far + "/p.CMT";
	FILE *f = fopen(input.c_str(), "w");
	ASSERT_NE(f, nullptr);
	fputs(prog.c_str(), f);
	fclose(f);

	Outcome r = vardle(dir, { input });
	EXPECT_EQ(r.out, banner + report(backup) + trouble);
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(files(), (Tree{ { tmp, stripped } }));
	Tree there;
	walk(far, "", there);
	EXPECT_EQ(there, (Tree{ { "p.CMT", prog } }));
	std::string cmd = "rm -rf '" + far + "'";
	EXPECT_EQ(system(cmd.c_str()), 0);
}

} // namespace
