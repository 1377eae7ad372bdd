/*
 * End-to-end tests: each case runs the built vardle in a fresh
 * temporary directory and checks standard output byte for byte, that
 * standard error stays empty, the exit status, and every file left.
 */
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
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

/*
 * Links that make the input the temporary file under another name.  A
 * symbolic link there leads to the input, which taking the temporary
 * file would empty: refused.  A second name of the input is only a
 * name, as a run killed after its stripped text took its input's name
 * leaves: taking it removes that name, and the input is stripped.
 */
TEST_F(Links, InputLinkedToTemp)
{
	struct {
		const char *how;
		std::function<int(const std::string &, const std::string &)>
		    make;
		int status;
		std::string out;
		Tree after;
	} kinds[] = {
		{ "hard link",
		    [](const std::string &d, const std::string &to) {
			    return link((d + "/p.c").c_str(), to.c_str());
		    },
		    0, banner + report("p.CMT"),
		    { { "p.c", stripped }, { "p.CMT", prog } } },
		{ "symbolic link",
		    [](const std::string &, const std::string &to) {
			    return symlink("p.c", to.c_str());
		    },
		    1, tempreserved,
		    { { "p.c", prog }, { tmp, "<link p.c>" } } },
	};

	for (const auto &k : kinds) {
		SCOPED_TRACE(k.how);
		lay({ { "p.c", prog } });
		ASSERT_EQ(k.make(dir, path(tmp)), 0);
		Outcome r = vardle(dir, { "p.c" });
		EXPECT_EQ(r.out, k.out);
		EXPECT_EQ(r.status, k.status);
		EXPECT_EQ(files(), k.after);
		for (const auto &[name, text] : files())
			unlink(path(name).c_str());
	}
}

/*
 * A run started with a standard stream closed, or whose reader goes
 * away: no file of the run's may take a stream's place, and the status
 * says what was done to the file, not what became of the messages.
 */
TEST_F(Scratch, StandardStreams)
{
	const struct {
		const char *how;
		const char *shell; /* runs "$0" "$@" so */
		std::string out;   /* what the test reads of its output */
	} rows[] = {
		{ "output closed", "exec \"$0\" \"$@\" >&-", "" },
		{ "input closed", "exec \"$0\" \"$@\" <&-",
		    banner + report("p.CMT") },
		{ "error closed", "exec \"$0\" \"$@\" 2>&-",
		    banner + report("p.CMT") },
		{ "all three closed", "exec \"$0\" \"$@\" <&- >&- 2>&-", "" },
		/* The reader is gone before the run prints its banner. */
		{ "reader gone",
		    "exec 3>&1; { sleep 1; \"$0\" \"$@\"; echo \"status $?\" "
		    ">&3; } "
		    "| true",
		    "status 0\n" },
	};

	for (const auto &row : rows) {
		SCOPED_TRACE(row.how);
		lay({ { "p.c", prog } });
		Child c =
		    startunder({ "/bin/sh", "-c", row.shell }, dir, { "p.c" });
		Outcome r = finish(c);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, row.out);
		EXPECT_EQ(
		    files(), (Tree{ { "p.c", stripped }, { "p.CMT", prog } }));
		for (const auto &[name, text] : files())
			unlink(path(name).c_str());
	}
}

/*
 * What is not a regular file is refused before it is opened: a writer
 * waiting on a FIFO is never let through by the look, as an open for
 * reading would let it.
 */
TEST_F(Scratch, FifoRefusedUnopened)
{
	ASSERT_EQ(mkfifo(path("pipe.c").c_str(), 0600), 0);
	pid_t writer = helper();
	if (writer == 0) {
		int fd = open(path("pipe.c").c_str(), O_WRONLY);
		_exit(fd == -1 ? 2 : 0);
	}
	ASSERT_GT(writer, 0);
	/* The writer waits in its open for a reader. */
	ASSERT_TRUE(sleepsin(writer, { "partner" }));
	Outcome r = vardle(dir, { "pipe.c" });
	EXPECT_EQ(r.out, openfail("pipe.c"));
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(files(), (Tree{ { "pipe.c", "<fifo>" } }));
	int st;
	EXPECT_EQ(waitpid(writer, &st, WNOHANG), 0)
	    << "the run opened the FIFO";
	kill(writer, SIGKILL);
	waitpid(writer, &st, 0);
}

/*
 * Each failure says its cause on standard error in one line, and the
 * options answer as users expect; standard output is as it was.
 */
TEST_F(Scratch, CausesAndOptions)
{
	const std::string nolink =
	    "is a symbolic link: strip the file it leads to by its own name";
	const struct {
		const char *name;
		Tree before;
		std::vector<std::string> args;
		int status;
		std::string err; /* after "vardle: " */
	} rows[] = {
		{ "missing", {}, { "nope.c" }, 1,
		    "nope.c: "s + strerror(ENOENT) },
		{ "directory", { { "d.c", dirmark } }, { "d.c" }, 1,
		    "d.c: is a directory" },
		{ "link", { { "a.c", prog }, { "l.c", "<link a.c>" } },
		    { "l.c" }, 1, "l.c: " + nolink },
		{ "fifo", { { "f.c", "<fifo>" } }, { "f.c" }, 1,
		    "f.c: is not a regular file" },
		{ "temporary file a directory",
		    { { "p.c", prog }, { tmp, dirmark } }, { "p.c" }, 1,
		    tmp + ": is a directory" },
		{ "temporary file a link",
		    { { "p.c", prog }, { tmp, "<link x>" } }, { "p.c" }, 1,
		    tmp + ": " + nolink },
		{ "reserved extension", { { "p.CMT", prog } }, { "p.CMT" }, 1,
		    "p.CMT: the extension CMT is kept for backups" },
		{ "input the temporary file", { { tmp, prog } }, { tmp }, 1,
		    tmp + ": is the temporary file itself" },
		{ "backup of another text",
		    { { "p.c", prog }, { "p.CMT", "o" } }, { "p.c" }, 1,
		    "p.c: its backup p.CMT holds another text; nothing was "
		    "changed" },
		{ "backup a full directory",
		    { { "p.c", prog }, { "p.CMT", dirmark },
			{ "p.CMT/k", "k" } },
		    { "p.c" }, 2,
		    "p.c: could not be kept as p.CMT: "s + strerror(EEXIST) +
			"; the stripped text is in " + tmp },
		{ "no name", {}, {}, 1,
		    "no file name given; vardle --help says more" },
		{ "two names, each failure named", {}, { "a.c", "b.c" }, 1,
		    "a.c: "s + strerror(ENOENT) +
			"\nvardle: b.c: " + strerror(ENOENT) },
		{ "a file named --help", { { "--help", prog } },
		    { "--", "--help" }, 0, "" },
		{ "a file named --version by its path",
		    { { "--version", prog } }, { "./--version" }, 0, "" },
	};

	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		lay(row.before);
		Outcome r = vardle(dir, row.args);
		EXPECT_EQ(r.status, row.status);
		EXPECT_EQ(
		    r.err, row.err.empty() ? "" : "vardle: " + row.err + "\n");
		for (const auto &[name, text] : files())
			std::filesystem::remove_all(path(name));
	}

	Outcome help = vardle(dir, { "--help" });
	EXPECT_EQ(help.status, 0);
	EXPECT_EQ(help.out.rfind("usage: vardle [--] FILE...\n", 0), 0u)
	    << help.out;
	EXPECT_EQ(help.err, "");
	Outcome version = vardle(dir, { "--version" });
	EXPECT_EQ(version.status, 0);
	EXPECT_EQ(version.out, "vardle " VARDLE_VERSION "\n");
	EXPECT_TRUE(files().empty());
}

/*
 * A run interrupted while it writes gives back the room its temporary
 * file took, keeps the name, and ends by the signal, the input as it
 * was; one interrupted in its swap finishes the swap, and where another
 * file is still to come, ends by the signal then, that file untouched.
 * strace slows the run's writes, or holds up its renames, so that the
 * signal falls where it is meant to.
 */
TEST_F(Scratch, InterruptedRunGivesTheRoomBack)
{
	if (system("strace -o /dev/null true >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "no strace that can trace here";
	const struct {
		const char *how;
		int sig;
		const char *inject;
		const char *waitfor; /* the name that shows the moment */
		bool swapped, next;  /* p.c done; q.c named after it */
	} rows[] = {
		{ "SIGINT while writing", SIGINT, "write:delay_exit=1000000",
		    tmp.c_str(), false, false },
		{ "SIGTERM while writing", SIGTERM, "write:delay_exit=1000000",
		    tmp.c_str(), false, false },
		{ "SIGHUP while writing", SIGHUP, "write:delay_exit=1000000",
		    tmp.c_str(), false, true },
		{ "SIGINT in the swap", SIGINT,
		    "rename,renameat,renameat2:delay_enter=1000000", "p.CMT",
		    true, false },
		{ "SIGTERM in the swap, a file after", SIGTERM,
		    "rename,renameat,renameat2:delay_enter=1000000", "p.CMT",
		    true, true },
	};
	std::string text;
	while (text.size() < (8u << 20))
		text += prog;

	for (const auto &row : rows) {
		SCOPED_TRACE(row.how);
		lay({ { "p.c", text }, { "q.c", prog } });
		std::vector<std::string> args = { "p.c" };
		if (row.next)
			args.push_back("q.c");
		Child c =
		    startunder({ "strace", "-f", "-o", "/dev/null", "-e",
				   "trace=write,rename,renameat,renameat2",
				   "-e", std::string("inject=") + row.inject },
			dir, args);
		/* The traced run is strace's one child. */
		std::string kids;
		struct stat sb;
		for (int i = 0; i < 3000; i++) {
			kids = slurp("/proc/" + std::to_string(c.pid) +
			    "/task/" + std::to_string(c.pid) + "/children");
			if (!kids.empty() &&
			    stat(path(row.waitfor).c_str(), &sb) == 0 &&
			    sb.st_size > 0)
				break;
			usleep(10000);
		}
		ASSERT_FALSE(kids.empty());
		ASSERT_EQ(
		    kill(static_cast<pid_t>(std::stol(kids)), row.sig), 0);
		Outcome r = finish(c);
		Tree t = files();
		EXPECT_EQ(t["q.c"], prog);
		if (row.swapped) {
			if (row.next) {
				EXPECT_EQ(r.signal, row.sig);
			} else {
				EXPECT_EQ(r.status, 0);
			}
			EXPECT_TRUE(same(t["p.c"], strip(text)));
			EXPECT_TRUE(same(t["p.CMT"], text));
			EXPECT_EQ(t.size(), 3u);
		} else {
			EXPECT_EQ(r.signal, row.sig);
			EXPECT_TRUE(same(t["p.c"], text));
			ASSERT_EQ(stat(path(tmp).c_str(), &sb), 0);
			EXPECT_EQ(sb.st_size, 0);
			EXPECT_EQ(sb.st_blocks, 0);
			EXPECT_EQ(t.size(), 3u);
		}
		for (const auto &[name, ignored] : t)
			unlink(path(name).c_str());
	}
}

/*
 * Another name of the temporary file, made while it was 0600 and the
 * only way to it from a directory that lets more users pass than the
 * input's does, never gets the input's rights: the run drops its own
 * name first, finds the other, and leaves the file 0600 (status 2).
 * strace holds the final rename up while the link is made.
 */
TEST_F(Scratch, LinkToTheTemporaryFileGetsNoRights)
{
	if (system("strace -o /dev/null true >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "no strace that can trace here";
	lay({ { "priv", dirmark }, { "priv/x.c", prog } });
	ASSERT_EQ(chmod(path("priv").c_str(), 0700), 0);
	ASSERT_EQ(chmod(path("priv/x.c").c_str(), 0644), 0);
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	Child c = startunder(
	    { "strace", "-f", "-o", "/dev/null", "-e",
		"trace=rename,renameat,renameat2", "-e",
		"inject=rename,renameat,renameat2:delay_enter=2000000" },
	    dir, { "priv/x.c" });
	struct stat sb;
	bool linked = false;
	for (int i = 0; i < 3000 && !linked; i++) {
		if (stat(path("priv/x.CMT").c_str(), &sb) == 0)
			linked = link(path(tmp).c_str(),
				     path("stolen").c_str()) == 0;
		else
			usleep(2000);
	}
	Outcome r = finish(c);
	ASSERT_TRUE(linked) << "no link was made in the window";
	EXPECT_EQ(r.status, 2) << r.err;
	EXPECT_EQ(r.out,
	    banner + report("priv/x.CMT") +
		"Trouble giving the file its mode\n");
	ASSERT_EQ(stat(path("stolen").c_str(), &sb), 0);
	EXPECT_EQ(sb.st_mode & 07777, 0600u);
	EXPECT_EQ(slurp(path("stolen")), stripped);
	EXPECT_EQ(slurp(path("priv/x.CMT")), prog);
	EXPECT_EQ(access(path(tmp).c_str(), F_OK), -1);
}

/* A second run, or a run again over a tree, keeps the first backup. */
TEST_F(Scratch, SecondRunKeepsTheOriginal)
{
	put("p.c", prog);
	ASSERT_EQ(vardle(dir, { "p.c" }).status, 0);
	Outcome r = vardle(dir, { "p.c" });
	EXPECT_EQ(r.out, banner + report("p.CMT"));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(files(), (Tree{ { "p.c", stripped }, { "p.CMT", prog } }));
}

TEST_F(Scratch, StrippedFileKeepsPermissions)
{
	/* mode_t is narrower than an int on some systems. */
	for (unsigned m : { 0600u, 0640u, 0755u, 0444u }) {
		SCOPED_TRACE(m);
		put("p.c", prog);
		ASSERT_EQ(
		    chmod(path("p.c").c_str(), static_cast<mode_t>(m)), 0);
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
		/* What was written goes: the disk may be full. */
		EXPECT_EQ(t[tmp], "");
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

/*
 * A file past 4 GiB, sparse but for comments at its start, across the
 * 4 GiB mark and at its end, strips exactly: a build whose file offsets
 * are 32 bits wide refuses it or stops at 2 GiB.  It writes 4 GiB, so
 * it runs where it tells something, on 32-bit builds, and elsewhere
 * when VARDLE_LARGE is set; and only on a disk with room for it.
 */
TEST_F(Scratch, FilePastFourGiBStripsExactly)
{
	const uint64_t gib4 = 4ull << 30, across = gib4 - 4,
		       end = gib4 + (1u << 20);
	struct Piece {
		uint64_t at;
		std::string in, out;
	};
	const Piece pieces[] = { { 0, "a/*one*/b", "ab" },
		{ across, "c/*across*/d", "cd" }, { end, "e/*two*/f", "ef" } };

	if (sizeof(void *) > 4 && getenv("VARDLE_LARGE") == NULL)
		GTEST_SKIP() << "64-bit offsets are never narrower here; "
				"VARDLE_LARGE=1 runs it all the same";
	struct statvfs sv;
	if (statvfs(dir.c_str(), &sv) == -1 ||
	    static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize <
		gib4 + (1u << 30))
		GTEST_SKIP() << "no room for 4 GiB of stripped text";

	int fd = open(path("big.c").c_str(), O_WRONLY | O_CREAT, 0644);
	ASSERT_NE(fd, -1);
	for (const Piece &p : pieces)
		ASSERT_EQ(pwrite(fd, p.in.data(), p.in.size(),
			      static_cast<off_t>(p.at)),
		    static_cast<ssize_t>(p.in.size()));
	close(fd);
	struct stat before;
	ASSERT_EQ(stat(path("big.c").c_str(), &before), 0);

	Outcome r = vardle(dir, { "big.c" }, 6ll << 30);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, banner + report("big.CMT"));

	/* The original is the very file it was, now under the backup name. */
	struct stat sb;
	ASSERT_EQ(stat(path("big.CMT").c_str(), &sb), 0);
	EXPECT_EQ(sb.st_ino, before.st_ino);
	EXPECT_EQ(sb.st_size, before.st_size);

	/*
	 * Where each piece's stripped text lands: the bytes between pieces
	 * are zeros, and each piece before it gave up what its comment took.
	 */
	std::vector<std::pair<uint64_t, std::string>> want;
	uint64_t lost = 0;
	for (const Piece &p : pieces) {
		want.emplace_back(p.at - lost, p.out);
		lost += p.in.size() - p.out.size();
	}
	const uint64_t size = end + pieces[2].in.size() - lost;
	ASSERT_EQ(stat(path("big.c").c_str(), &sb), 0);
	ASSERT_EQ(static_cast<uint64_t>(sb.st_size), size);

	/* Read back a piece at a time: the text is too big to hold. */
	fd = open(path("big.c").c_str(), O_RDONLY);
	ASSERT_NE(fd, -1);
	std::vector<char> got(1u << 20), expect(got.size());
	uint64_t at = 0, bad = 0;
	while (at < size) {
		size_t n = static_cast<size_t>(
		    std::min<uint64_t>(got.size(), size - at));
		ssize_t k = pread(fd, got.data(), n, static_cast<off_t>(at));
		ASSERT_EQ(k, static_cast<ssize_t>(n)) << "at " << at;
		std::fill(
		    expect.begin(), expect.begin() + static_cast<long>(n), 0);
		for (const auto &[w, text] : want)
			for (size_t i = 0; i < text.size(); i++)
				if (w + i >= at && w + i < at + n)
					expect[static_cast<size_t>(
					    w + i - at)] = text[i];
		if (memcmp(got.data(), expect.data(), n) != 0 && bad++ == 0)
			ADD_FAILURE() << "wrong text in the MiB at " << at;
		at += n;
	}
	close(fd);
	EXPECT_EQ(bad, 0u);
}

} // namespace
