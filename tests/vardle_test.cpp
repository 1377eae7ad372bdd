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
#include "table.h"

namespace {

using namespace std::string_literals;

class Driver : public Rows, public testing::WithParamInterface<Case> {};

TEST_P(Driver, Run)
{
	run(GetParam());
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
	/* mode_t is narrower than an int on some systems. */
	for (unsigned m : { 0600u, 0640u, 0755u, 0444u }) {
		SCOPED_TRACE(m);
		put("p.c", prog);
		ASSERT_EQ(chmod(path("p.c").c_str(), static_cast<mode_t>(m)), 0);
		ASSERT_EQ(vardle(dir, { "p.c" }).status, 0);
		struct stat sb;
		ASSERT_EQ(stat(path("p.c").c_str(), &sb), 0);
		EXPECT_EQ(sb.st_mode & 07777u, m);
		ASSERT_EQ(stat(path("p.CMT").c_str(), &sb), 0);
		EXPECT_EQ(sb.st_mode & 07777u, m);
		unlink(path("p.CMT").c_str());
	}
}

TEST_F(Scratch, ReadErrorStopsBeforeSwap)
{
	/* Reading a process's own memory from offset 0 fails with EIO. */
	if (access("/proc/self/mem", R_OK) == -1)
		GTEST_SKIP() << "no /proc/self/mem to fail a read";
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
	/* The input keeps its name as well as the backup name it got. */
	EXPECT_EQ(there, (Tree{ { "p.CMT", prog }, { "p.c", prog } }));
	std::string cmd = "rm -rf '" + far + "'";
	EXPECT_EQ(system(cmd.c_str()), 0);
}

} // namespace
