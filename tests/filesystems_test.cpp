/*
 * The same runs on each filesystem users keep text on, each mounted for
 * one test on an image, directory or server of its own: the rows are in
 * filesystems.cpp.  What a filesystem holds is found out first, and a
 * test that needs what it does not hold is skipped with the reason
 * printed.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "filesystems.h"
#include "harness.h"
#include "table.h"

namespace {

/* A directory of one kind another user shares, for the explorer. */
struct Kind {
	const char *name;
	mode_t mode;  /* the current directory's, root's */
	bool grouped; /* the stranger is in its group */
	bool swaps;   /* and may rename its files */
	bool listed;  /* a list lets the stranger in */
	bool beside;  /* the input lies there too, its own list keeping the
			 stranger out, else in a directory closed to it */
};

class Mounted : public Rows, public testing::WithParamInterface<Fs> {
      protected:
	std::string top;
	Mount m;
	unsigned holds = 0; /* the traits of the mount */

	void
	SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << name() << ": mounting needs root";
		Scratch::SetUp();
		top = dir;
		/* Another user must be able to pass through to the mount. */
		ASSERT_EQ(chmod(top.c_str(), 0711), 0);
		if (unshare(CLONE_NEWNS) == -1 ||
		    mount("none", "/", NULL, MS_REC | MS_PRIVATE, NULL) == -1)
			GTEST_SKIP()
			    << name()
			    << ": no mount namespace: " << strerror(errno);
		std::string why = mountfs(m, GetParam(), top);
		if (!why.empty())
			GTEST_SKIP() << name() << ": " << why;
		dir = m.base + "/w";
		ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << strerror(errno);
		ASSERT_TRUE(probe(m.base, GetParam(), holds))
		    << strerror(errno);
		printf("holds on %s: %s\n", name(), described(holds).c_str());
		/* scripts/traits.sh writes doc/filesystems.md's table from it. */
		printf("lacks on %s: %s\n", name(), missing(holds).c_str());
		/*
		 * Where a mount takes few renames, only the tests that count
		 * their renames are tried, and the suite never hangs on it.
		 */
		if ((holds & manyrenames) == 0 && !countsrenames())
			GTEST_SKIP()
			    << name() << ": " << lacking(holds, manyrenames);
	}

	void
	TearDown() override
	{
		unmountfs(m);
		if (!top.empty()) {
			dir = top;
			Scratch::TearDown();
		}
	}

	const char *
	name() const
	{
		return GetParam().name;
	}

	/* Whether the test counts its renames, as few mounts require. */
	virtual bool
	countsrenames() const
	{
		return false;
	}

	/*
	 * Whether the mount holds all of needs; if not, says which it lacks
	 * for what.
	 */
	bool
	holding(const char *what, unsigned needs) const
	{
		std::string why = lacking(holds, needs);
		if (!why.empty())
			skipped(what, why);
		return why.empty();
	}

	void
	skipped(const char *what, const std::string &why) const
	{
		printf("skipped on %s: %s (%s)\n", name(), what, why.c_str());
	}

	/*
	 * The files, less the empty temporary file that a run which gave
	 * up leaves where the filesystem removes no open file, unless want
	 * holds one.
	 */
	Tree
	settled(const Tree &want) const
	{
		Tree t = files();
		if ((holds & openrenames) == 0 && want.count(tmp) == 0 &&
		    t.count(tmp) != 0 && t[tmp].empty())
			t.erase(tmp);
		return t;
	}

	/*
	 * Strips name, then with back puts the original back over it in
	 * one rename, so that the next run strips it again; returns the
	 * run's status.
	 */
	int
	again(const std::string &name, bool back)
	{
		int status = vardle(dir, { name }).status;
		if (status == 0 && back)
			rename(path(stem(name) + ".CMT").c_str(),
			    path(name).c_str());
		return status;
	}

	/* A fresh directory on the mount for one part of a test. */
	void
	fresh(const std::string &part)
	{
		dir = m.base + "/w-" + part;
		ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << strerror(errno);
	}

	void windows(const Kind &k, int first, int last);
};

/* The tests that count their renames, tried on every mount. */
class Counted : public Mounted {
      protected:
	bool
	countsrenames() const override
	{
		return true;
	}
};

INSTANTIATE_TEST_SUITE_P(On, Mounted, testing::ValuesIn(filesystems),
    [](const testing::TestParamInfo<Fs> &i) {
	    return std::string(i.param.name);
    });
INSTANTIATE_TEST_SUITE_P(On, Counted, testing::ValuesIn(filesystems),
    [](const testing::TestParamInfo<Fs> &i) {
	    return std::string(i.param.name);
    });

TEST_P(Mounted, Table)
{
	std::vector<Case> rows = cases;
	rows.insert(rows.end(), foldcases.begin(), foldcases.end());

	for (const Case &c : rows) {
		if (!holding(c.name, needs(c)))
			continue;
		SCOPED_TRACE(c.name);
		fresh(c.name);
		run(c, (holds & openrenames) == 0);
	}
}

/* Sixteen runs at a time in one directory, as in the test directory. */
TEST_P(Mounted, RunsAtOnce)
{
	/*
	 * Runs that wait for their turn hold the temporary file open; where
	 * a new file may get the number of one before it, runs know their
	 * files apart and never mix them, but under load some fail.  Where
	 * writes do not hold under many runs (gvfs's NFS answered one with
	 * EOPNOTSUPP in a CI run here), every run succeeding is not what is
	 * promised: RunsAtOnceNeverMixed holds them to losing nothing.
	 */
	if (!holding("runs at once",
		onelock | openrenames | noreuse | norenumber | holdsload))
		return;
	std::mt19937 rng(16);
	std::uniform_int_distribution<size_t> small(0, 16384);
	std::vector<std::string> texts;

	for (int i = 0; i < 64; i++)
		texts.push_back(
		    ctext(rng, i % 20 == 3 ? (3u << 20) / 2 : small(rng)));
	atonce(texts, 16);
}

/*
 * Runs one after another in one directory, on one file and on others:
 * each finds the temporary file made afresh, never the file the run
 * before it left under its input's name, whatever numbers the
 * filesystem hands out (rclone gives a new file the number of the path
 * it is made under).
 */
TEST_P(Mounted, RunsOneAfterAnother)
{
	put("a.c", prog);
	put("b.c", "b/**/b");
	for (const char *name : { "a.c", "b.c", "a.c", "b.c", "a.c" }) {
		SCOPED_TRACE(name);
		Outcome r = vardle(dir, { name });
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, banner + report(stem(name) + ".CMT"));
	}
	/* A run again on a stripped file has nothing to do. */
	const Tree want = { { "a.c", stripped }, { "a.CMT", prog },
		{ "b.c", "bb" }, { "b.CMT", "b/**/b" } };
	EXPECT_EQ(settled(want), want);

	/* The same names, each file's run after the other's in one process. */
	put("c.c", prog);
	put("d.c", "d/**/d");
	Outcome r = vardle(dir, { "c.c", "d.c", "c.c", "d.c", "c.c" });
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out,
	    banner + report("c.CMT") + report("d.CMT") + report("c.CMT") +
		report("d.CMT") + report("c.CMT"));
	Tree more = want;
	more.insert({ { "c.c", stripped }, { "c.CMT", prog }, { "d.c", "dd" },
	    { "d.CMT", "d/**/d" } });
	EXPECT_EQ(settled(more), more);
}

/*
 * What some filesystems do that the ones mounted here do not, done to a
 * run by strace on each of them: a call held up, or answered with the
 * error such a filesystem gives.  Whatever changes of a file at its
 * close, or while no one holds it, the run knows it again by what
 * cannot change; and a filesystem that lacks a call the run can do
 * without is stripped on all the same.
 * - A second between the last write and the close, at the run's first
 *   removal, that of an old backup: Samba stamps the time of a write at
 *   the close, and smbnetfs shows the new time under the file's new name
 *   first.  (Where the build truncates the file at the end, to give back
 *   room set aside, the truncation is stamped at once, and only builds
 *   without that, such as the BSDs', show it.)
 * - The final rename after the close held up while the kernel is made to
 *   forget what it no longer uses: smbnetfs, as FUSE filesystems that
 *   keep no numbers of their own do, gives a forgotten file a new one,
 *   and a machine short of memory forgets at any time.  A run that knew
 *   its file by its time or its number lost it in these two ("Trouble
 *   giving the file its mode").
 * - The pages of the input dropped before it is read, or before it is
 *   kept, where there are no links by a copy: fusefat then reads zeros
 *   through a descriptor opened before, and the run's copy is made from
 *   the one it opened first.  A run may fail there, with status 2
 *   and the input whole, but never succeed with another text kept.
 * - No chmod: gvfs's SMB and WebDAV say EOPNOTSUPP, where there are no
 *   modes to protect.
 * - A leftover that opens only for reading: gvfs's NFS (libnfs) says
 *   EOPNOTSUPP to O_RDWR on a file that exists; the leftover is still
 *   the run's own to take over.
 */
/*
 * What the kernel is made to forget, over and over while a run goes on:
 * the files and names no one uses (of every filesystem), or the pages
 * of the input alone.
 */
enum Drop { nodrop, dentries, pages };

TEST_P(Mounted, Emulated)
{
	static const struct {
		const char *name, *trace, *inject;
		const char *on; /* the one name strace watches, if any */
		Drop drop;
		bool leftover, mayfail;
	} tricks[] = {
		{ "a second between the last write and the close",
		    "trace=unlinkat",
		    "inject=unlinkat:delay_enter=1200000:when=1", NULL, nodrop,
		    false, false },
		{ "the closed file forgotten before the rename",
		    "trace=renameat,renameat2",
		    "inject=renameat,renameat2:delay_enter=400000:when=2", NULL,
		    dentries, false, false },
		/*
		 * Where the input is linked, the link is held up; where it is
		 * copied, the copy begins once the file's pages are gone.
		 */
		{ "the input's pages dropped before it is kept", "trace=linkat",
		    "inject=linkat:delay_enter=400000", NULL, pages, false,
		    true },
		{ "the input's pages dropped before it is read", "trace=read",
		    "inject=read:delay_enter=400000:when=1", "a.c", pages,
		    false, true },
		{ "no chmod", "trace=fchmod,fchmodat",
		    "inject=fchmod,fchmodat:error=EOPNOTSUPP", NULL, nodrop,
		    false, false },
		/* The first open is the one that makes a file, or finds one. */
		{ "a leftover that opens only for reading", "trace=openat",
		    "inject=openat:error=EOPNOTSUPP:when=2", tmp.c_str(),
		    nodrop, true, false },
	};

	if (!have("strace") || !sh("strace -o /dev/null true")) {
		skipped(
		    "emulated filesystems", "no strace that can trace here");
		return;
	}
	for (const auto &c : tricks) {
		SCOPED_TRACE(c.name);
		fresh("case" + std::to_string(&c - tricks));
		if (c.drop == dentries &&
		    access("/proc/sys/vm/drop_caches", W_OK) == -1) {
			skipped(c.name, "no way to make the kernel forget");
			continue;
		}
		put("a.c", prog);
		std::vector<std::string> tool = { "strace", "-f", "--quiet=all",
			"-o", "/dev/null", "-e", c.trace, "-e", c.inject };
		if (c.leftover) {
			/* As a run killed while it wrote leaves it. */
			put(tmp, "x = a");
			ASSERT_TRUE((holds & modes) == 0 ||
			    chmod(path(tmp).c_str(), 0600) == 0);
		}
		/* As the run names it: strace matches the name. */
		if (c.on != NULL)
			tool.insert(tool.end() - 4, { "-P", c.on });
		pid_t dropper = -1;
		if (c.drop != nodrop && (dropper = helper()) == 0)
			for (;;) {
				int fd;
				if (c.drop == pages) {
					fd =
					    open(path("a.c").c_str(), O_RDONLY);
					if (fd != -1)
						posix_fadvise(fd, 0, 0,
						    POSIX_FADV_DONTNEED);
				} else if ((fd = open(
						"/proc/sys/vm/drop_caches",
						O_WRONLY)) == -1 ||
				    write(fd, "2\n", 2) != 2)
					_exit(1);
				if (fd != -1)
					close(fd);
				usleep(c.drop == pages ? 10000 : 50000);
			}
		ASSERT_TRUE(c.drop == nodrop || dropper != -1)
		    << strerror(errno);
		Child run = startunder(tool, dir, { "a.c" });
		Outcome r = finish(run);
		if (dropper > 0) {
			kill(dropper, SIGKILL);
			waitpid(dropper, NULL, 0);
		}
		Tree t = files();
		/*
		 * A run that cannot trust what it read says so, the input
		 * whole under its name: never a success with a backup that
		 * is not the input's text.
		 */
		EXPECT_TRUE(onecause(r.err, r.status)) << r.err;
		if (c.mayfail && r.status == 2) {
			printf("failed on %s: %s\n", name(), c.name);
			EXPECT_EQ(r.out,
			    banner + report("a.CMT") + trouble + trouble);
			EXPECT_EQ(t["a.c"], prog);
			EXPECT_EQ(t.count("a.CMT"), 0u);
			continue;
		}
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, banner + report("a.CMT"));
		EXPECT_EQ(t, (Tree{ { "a.c", stripped }, { "a.CMT", prog } }));
	}
}

/*
 * Many runs at once in one directory, on files of one size, as xargs
 * -P16 starts them, each with one name and then each with many: a
 * filesystem that gives a new file the number of one before it (rclone
 * numbers files by their paths) must not lead a run to take another's
 * temporary file for its own.  Wherever runs at once may fail, none says
 * it succeeded with text that is not its input's, and no original is
 * lost.
 */
TEST_P(Mounted, RunsAtOnceNeverMixed)
{
	if (!holding("runs at once on files of one size", openrenames))
		return;
	/*
	 * Where numbers follow paths, four at once: sixteen under a loaded
	 * machine fail most runs there (rclone says EIO and ENOENT to the
	 * backup's copy and to the rename), which tests nothing more.  No
	 * run that ends 0 holds another's text on any filesystem.
	 */
	const bool few = (holds & norenumber) == 0;
	const int count = few ? 60 : 120;
	const size_t width = few ? 4 : 16;
	for (const size_t each : { size_t(1), size_t(5) }) {
		SCOPED_TRACE(each == 1 ? "one name a run" : "five names a run");
		std::vector<std::string> names, texts;
		for (int i = 0; i < count; i++) {
			char n[16];
			snprintf(
			    n, sizeof n, "%c%03d", each == 1 ? 'f' : 'g', i);
			names.push_back(std::string(n) + ".c");
			texts.push_back(std::string(n) + " /* c */ body\n");
			put(names.back(), texts.back());
		}
		std::vector<Outcome> got = together(dir, names, width, each);
		Tree t = files();
		int ok = 0;
		std::map<std::string, int> why;
		for (size_t i = 0; i < names.size(); i++) {
			SCOPED_TRACE(names[i]);
			const std::string backup = stem(names[i]) + ".CMT";
			const Outcome &run = got[i / each];
			if (run.status == 0) {
				ok++;
				EXPECT_EQ(t[names[i]], strip(texts[i]));
				EXPECT_EQ(t[backup], texts[i]);
			} else if (i % each == 0) {
				EXPECT_TRUE(run.status == 1 || run.status == 2)
				    << run.status;
				/* Counted by the cause each failed file gave. */
				why[run.err.empty() ? "no cause\n" : run.err]++;
			}
			/* The original is under the name or the backup's. */
			EXPECT_TRUE(
			    t[names[i]] == texts[i] || t[backup] == texts[i]);
			/* Many names, one banner: the first thing said. */
			if (each > 1 && i % each == 0) {
				EXPECT_EQ(run.out.rfind(banner, 0), 0u);
			}
		}
		for (const auto &[w, n] : why)
			printf(
			    "failed on %s: %d with %s", name(), n, w.c_str());
		/* Where runs at once are meant to hold, all of them do. */
		if (lacking(holds, onelock | noreuse | norenumber | holdsload)
			.empty()) {
			EXPECT_EQ(ok, count);
		}
	}
}

/*
 * A few runs, each named with what it costs in renames, which gvfs's
 * WebDAV allows 32 of on a mount: every row and mount can take them.
 * The probe before them costs seven.
 */
TEST_P(Counted, FewRuns)
{
	struct Row {
		const char *name;
		Tree before;
		std::string arg;
		int status, renames;
		std::string out;
		Tree after;
	};
	const Row rows[] = {
		{ "typical run", { { "p.c", prog } }, "p.c", 0, 1,
		    banner + report("p.CMT"),
		    { { "p.c", stripped }, { "p.CMT", prog } } },
		{ "second run", { { "p.c", stripped }, { "p.CMT", prog } },
		    "p.c", 0, 1, banner + report("p.CMT"),
		    { { "p.c", stripped }, { "p.CMT", prog } } },
		{ "reserved name", { { "p.CMT", prog } }, "p.CMT", 1, 0,
		    banner + reserved, { { "p.CMT", prog }, { tmp, "" } } },
		{ "missing file", {}, "q.c", 1, 0, openfail("q.c"), {} },
		/* Removing a leftover that is open costs a rename too. */
		{ "leftover", { { "p.c", prog }, { tmp, "x = a" } }, "p.c", 0,
		    2, banner + report("p.CMT"),
		    { { "p.c", stripped }, { "p.CMT", prog } } },
		{ "another directory", { { "d", dirmark }, { "d/p.c", prog } },
		    "d/p.c", 0, 1, banner + report("d/p.CMT"),
		    { { "d", dirmark }, { "d/p.c", stripped },
			{ "d/p.CMT", prog } } },
	};
	int renames = 0;
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		fresh(std::to_string(&row - rows));
		lay(row.before);
		if (row.before.count(tmp) != 0 && (holds & modes) != 0) {
			ASSERT_EQ(chmod(path(tmp).c_str(), 0600), 0);
		}
		Outcome r = vardle(dir, { row.arg });
		renames += row.renames;
		EXPECT_EQ(r.status, row.status);
		EXPECT_EQ(r.out, row.out);
		EXPECT_EQ(settled(row.after), row.after);
	}
	EXPECT_LE(renames + 7, 31);
}

/*
 * Runs killed at random moments lose nothing, and leave nothing in the
 * way: runs of one file each, then of three, one after another.
 */
TEST_P(Mounted, KilledRunsLoseNothing)
{
	if (!holding("killed runs at once",
		onelock | openrenames | noreuse | norenumber | afterkills))
		return;
	killed(6, 17);
	killed(3, 19, 3);
}

/*
 * A temporary file that is a second name of another file, or of the
 * input: the other file keeps its text, and so does the input.  The run
 * strips into a file of its own: a second name of the input there is
 * taken, as a run killed after its stripped text took its input's name
 * leaves one, and removing it leaves the input as it is.  Only where
 * the filesystem gives two names one number but counts one name (and
 * so cannot tell a second name from the name itself) is it refused.
 */
TEST_P(Mounted, HardLinkedTemp)
{
	if (!holding("the hard-link rows", hardlinks))
		return;
	for (bool toinput : { false, true }) {
		SCOPED_TRACE(
		    toinput ? "linked to the input" : "linked elsewhere");
		fresh(toinput ? "input" : "other");
		put("p.c", prog);
		put("other", "keep");
		ASSERT_EQ(link(path(toinput ? "p.c" : "other").c_str(),
			      path(tmp).c_str()),
		    0);
		Outcome r = vardle(dir, { "p.c" });
		Tree t = files();
		if (toinput && (holds & oneinode) != 0 &&
		    (holds & countedlinks) == 0) {
			EXPECT_EQ(r.out, tempreserved);
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(t,
			    (Tree{ { "p.c", prog }, { "other", "keep" },
				{ tmp, prog } }));
		} else {
			EXPECT_EQ(r.out, banner + report("p.CMT"));
			EXPECT_EQ(r.status, 0);
			EXPECT_EQ(t,
			    (Tree{ { "p.c", stripped }, { "p.CMT", prog },
				{ "other", "keep" } }));
		}
	}
}

/*
 * Another user's temporary file is refused at once, whether or not
 * that user holds it: nothing is written to it and nothing renamed.
 * Its lock holds up no run, one without an input included.
 */
TEST_P(Mounted, ForeignTempRefused)
{
	if (!holding("the foreign-owner rows", owners))
		return;
	for (bool held : { false, true }) {
		SCOPED_TRACE(held ? "held by its owner" : "free");
		fresh(held ? "held" : "free");
		put("p.c", prog);
		put(tmp, "theirs");
		ASSERT_EQ(chmod(path(tmp).c_str(), 0666), 0);
		ASSERT_EQ(chown(path(tmp).c_str(), stranger, stranger), 0);

		int ready[2];
		pid_t holder = -1;
		char c;
		ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
		if (held && (holder = helper()) == 0) {
			int fd = open(path(tmp).c_str(), O_RDONLY);
			if (fd == -1 || flock(fd, LOCK_EX) == -1 ||
			    write(ready[1], "r", 1) != 1)
				_exit(1);
			pause();
			_exit(0);
		}
		close(ready[1]);
		if (held) {
			ASSERT_EQ(read(ready[0], &c, 1), 1);
		}
		close(ready[0]);

		/* A run that waited would be killed by its alarm and fail. */
		Outcome r = vardle(dir, { "p.c" });
		EXPECT_EQ(r.out, tempfail);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(
		    files(), (Tree{ { "p.c", prog }, { tmp, "theirs" } }));
		struct stat sb;
		ASSERT_EQ(stat(path(tmp).c_str(), &sb), 0);
		EXPECT_EQ(sb.st_uid, stranger);
		/* Nor does a run that finds no input wait for its turn. */
		r = vardle(dir, { "gone.c" });
		EXPECT_EQ(r.out, openfail("gone.c"));
		EXPECT_EQ(r.status, 1);
		if (holder > 0) {
			kill(holder, SIGKILL);
			waitpid(holder, NULL, 0);
		}
	}
}

/*
 * What another local user does to a run's files, over and over while
 * root strips its own, until told to stop.
 */
enum Attack {
	reading,  /* opens the temporary file, and reads it at the end */
	locking,  /* opens it and holds its lock, for as long as it lives */
	taking,   /* creates a file under the input's name */
	writing,  /* opens it for writing, and writes into it at the end */
	swapping, /* renames a run's file at the name away, puts its own there */
	moving,   /* locks a file of root's it may read, moves it to the name */
};

struct Spy {
	pid_t pid = -1;
	int stop = -1, result = -1;
};

/*
 * Starts the stranger on attack a in dir, as a member of the group
 * stranger and, where group is not -1, of group too.  It works on the
 * name at, and reports a count when stopped: bytes read, locks held,
 * names taken, files written into or swapped in, or whether it moved
 * "data" there holding its locks.
 */
Spy
spy(const std::string &dir, Attack a, const std::string &at, gid_t group)
{
	int stop[2], result[2];
	Spy s;

	if (pipe2(stop, O_CLOEXEC) == -1 || pipe2(result, O_CLOEXEC) == -1)
		return s;
	if ((s.pid = helper()) == 0) {
		std::vector<int> held;
		std::vector<bool> locked;
		std::vector<std::pair<dev_t, ino_t>> seen;
		Who who = as(group);
		long long got = 0;
		unsigned seed = static_cast<unsigned>(getpid());
		struct stat sb;
		char c;

		close(stop[1]);
		close(result[0]);
		who.groups.insert(who.groups.begin(), stranger);
		if (fcntl(stop[0], F_SETFL, O_NONBLOCK) == -1 || !become(who) ||
		    chdir(dir.c_str()) == -1)
			_exit(1);
		/* Signals that it runs as the stranger now. */
		if (write(result[1], "r", 1) != 1)
			_exit(1);
		/*
		 * Its own read lock and flock(2), on a file it may only read,
		 * and then the file under the name, held until it is stopped.
		 */
		if (a == moving) {
			struct flock fl = {};
			fl.l_type = F_RDLCK;
			fl.l_whence = SEEK_SET;
			int fd = open("data", O_RDONLY | O_CLOEXEC);
			got = fd != -1 && flock(fd, LOCK_EX) == 0 &&
			    fcntl(fd, F_OFD_SETLK, &fl) == 0 &&
			    rename("data", at.c_str()) == 0;
		}
		while (read(stop[0], &c, 1) == -1 && errno == EAGAIN) {
			if (a == moving) {
				usleep(1000);
				continue;
			}
			if (a == swapping) {
				/*
				 * Half the time a pause of its own before the
				 * swap, so that a slow run (under qemu) is met
				 * at every step and not only as it makes its
				 * file; the other half at once, so that a fast
				 * one is met at all.
				 */
				if (lstat(at.c_str(), &sb) == 0 &&
				    sb.st_uid != stranger) {
					seed = seed * 1103515245 + 12345;
					if (seed & 0x10000)
						usleep((seed >> 17) % 3000);
				}
				if (lstat(at.c_str(), &sb) == 0 &&
				    sb.st_uid != stranger &&
				    rename(at.c_str(), "stolen") == 0) {
					int fd = open(at.c_str(),
					    O_WRONLY | O_CREAT | O_EXCL |
						O_CLOEXEC,
					    0644);
					if (fd != -1) {
						got++;
						close(fd);
					}
				}
				continue;
			}
			if (a == taking) {
				int fd = open(at.c_str(),
				    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
				    0644);
				if (fd != -1) {
					got++;
					close(fd);
				}
				continue;
			}
			/* A lock that a run holds now may be free later. */
			if (a == locking)
				for (size_t i = 0; i < held.size(); i++)
					if (!locked[i] &&
					    flock(held[i], LOCK_EX | LOCK_NB) ==
						0) {
						locked[i] = true;
						got++;
					}
			int fd = open(at.c_str(),
			    (a == writing ? O_RDWR : O_RDONLY) | O_NONBLOCK |
				O_CLOEXEC);
			if (fd == -1)
				continue;
			/* One descriptor a file is enough to read it later. */
			if (fstat(fd, &sb) == -1 || held.size() >= 256 ||
			    std::find(seen.begin(), seen.end(),
				std::make_pair(sb.st_dev, sb.st_ino)) !=
				seen.end()) {
				close(fd);
				continue;
			}
			seen.emplace_back(sb.st_dev, sb.st_ino);
			held.push_back(fd);
			locked.push_back(false);
		}
		for (int fd : held) {
			char buf[65536];
			ssize_t n;
			off_t off = 0;
			if (a == reading)
				while (
				    (n = pread(fd, buf, sizeof buf, off)) > 0) {
					got += n;
					off += n;
				}
			else if (a == writing && pwrite(fd, "owned", 5, 0) == 5)
				got++;
		}
		if (write(result[1], &got, sizeof got) != sizeof got)
			_exit(1);
		_exit(0);
	}
	close(stop[0]);
	close(result[1]);
	s.stop = stop[1];
	s.result = result[0];
	char c;
	if (s.pid == -1 || read(s.result, &c, 1) != 1) {
		close(s.stop);
		s.stop = -1;
	}
	return s;
}

/* Stops the stranger and returns its count, or -1 if it failed. */
long long
unspy(Spy &s)
{
	long long got = -1;

	if (s.stop != -1)
		close(s.stop);
	if (s.result != -1 &&
	    read(s.result, &got, sizeof got) !=
		static_cast<ssize_t>(sizeof got))
		got = -1;
	if (s.result != -1)
		close(s.result);
	if (s.pid > 0)
		waitpid(s.pid, NULL, 0);
	s = Spy();
	return got;
}

/* The text to strip, with comments all through it, and what runs make of it. */
std::string
secret()
{
	std::string s;
	for (int i = 0; i < 4096; i++)
		s += "int key" + std::to_string(i) + "; /* part " +
		    std::to_string(i) + " */\n";
	return s;
}

/*
 * A reader spinning on the temporary file while root strips a 0600
 * file gets not a byte of it: not in a sticky directory that it may
 * write to, nor in one that it may only read.
 */
TEST_P(Mounted, OtherUserReadsNothing)
{
	static const struct {
		const char *name;
		mode_t mode;
	} rows[] = {
		{ "sticky", 01777 },
		{ "only readable to them", 0755 },
	};
	if (!holding("the other-user rows", reached))
		return;
	const std::string text = secret();
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		fresh(row.name);
		ASSERT_EQ(chmod(dir.c_str(), row.mode), 0);
		put("secret.c", text);
		ASSERT_EQ(chmod(path("secret.c").c_str(), 0600), 0);

		Spy s = spy(dir, reading, tmp, static_cast<gid_t>(-1));
		ASSERT_NE(s.stop, -1) << "the stranger did not start";
		int failed = 0;
		for (int i = 0; i < 100; i++)
			failed += vardle(dir, { "secret.c" }).status != 0;
		EXPECT_EQ(unspy(s), 0) << "bytes the stranger read";
		EXPECT_EQ(failed, 0);
		struct stat sb;
		ASSERT_EQ(stat(path("secret.c").c_str(), &sb), 0);
		EXPECT_EQ(sb.st_mode & 07777, 0600u);
		EXPECT_TRUE(same(slurp(path("secret.c")), strip(text)));
	}
}

/*
 * Locks that another user takes on what a run leaves hold no run up:
 * the temporary file of a run that failed (its backup name taken by
 * the stranger's directory), for inputs private or not, and a second
 * name at the temporary name of a file of root's that the stranger may
 * read.  A run that waited would be killed by its alarm.
 */
TEST_P(Mounted, OtherUserStallsNoRun)
{
	static const struct {
		const char *name;
		mode_t mode;
		bool linked;
	} rows[] = {
		{ "private input", 0600, false },
		{ "readable input", 0644, false },
		{ "second name of a readable file", 0644, true },
	};
	if (!holding("the other-user rows", reached))
		return;
	for (const auto &row : rows) {
		if (row.linked && !holding(row.name, hardlinks))
			continue;
		SCOPED_TRACE(row.name);
		fresh(row.name);
		ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
		put("secret.c", prog);
		put("other.c", prog);
		ASSERT_EQ(chmod(path("secret.c").c_str(), row.mode), 0);
		/*
		 * A name looked up just before a run renames its temporary
		 * file to its input opens the stripped file with the input's
		 * mode; a private one leaves nothing of root's to open.
		 */
		ASSERT_EQ(chmod(path("other.c").c_str(), 0600), 0);
		Spy s = spy(dir, locking, tmp, static_cast<gid_t>(-1));
		ASSERT_NE(s.stop, -1) << "the stranger did not start";

		Tree want;
		if (row.linked) {
			put("keep", "root's");
			ASSERT_EQ(chmod(path("keep").c_str(), 0644), 0);
			ASSERT_EQ(
			    link(path("keep").c_str(), path(tmp).c_str()), 0);
			want = { { "keep", "root's" }, { "secret.c", prog } };
			usleep(100000);
		} else {
			ASSERT_TRUE(
			    strangercan("mkdir '" + path("secret.CMT") + "'"));
			Outcome r = vardle(dir, { "secret.c" });
			EXPECT_EQ(r.status, 2);
			EXPECT_EQ(r.out,
			    banner + report("secret.CMT") + trouble + trouble);
			/* The stranger gets its chance at what is left. */
			usleep(100000);
			want = { { "secret.c", prog },
				{ "secret.CMT", dirmark } };
		}

		/*
		 * A second name that the stranger holds is none of a run's,
		 * and what the stranger holds on it cannot keep a run out:
		 * it can only read the file, and no one who may only read a
		 * file can hold the lock a run waits on.  The name is taken
		 * at once, and again once the stranger lets go.
		 */
		Outcome r = vardle(dir, { "other.c" });
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, banner + report("other.CMT"));
		r = vardle(dir, { "nosuch.c" });
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, openfail("nosuch.c"));
		long long locks = unspy(s);
		/* Nothing of root's opens to it, but a second name it planted does. */
		if (row.linked) {
			EXPECT_GT(locks, 0) << "the stranger held no lock";
			r = vardle(dir, { "other.c" });
			EXPECT_EQ(r.status, 0);
			EXPECT_EQ(r.out, banner + report("other.CMT"));
		} else
			EXPECT_EQ(locks, 0) << "locks the stranger holds";
		want["other.c"] = stripped;
		want["other.CMT"] = prog;
		EXPECT_EQ(files(), want);
	}
}

/* What the one who explores puts under the temporary name it took. */
enum { nothing = -1, samesize, sameends, fifo, symlinked, swaps };

#ifdef VARDLE_HOLDAT
/*
 * What another one gets from every name in directory d now: the
 * stranger, as a member of group where that is not -1, or, where
 * stranger is false, another program of the run's own user.  The
 * stranger reads each name, opens each for writing (writing nothing)
 * and links each to a name of its own there (prefix and the name).
 * Where swap is not nothing, either renames the temporary file away
 * and puts there a file of the same size (knows with one byte changed
 * where it guessed the text, x's where not), a FIFO, or a link to a
 * file of its own.  Returns how many of the stranger's reads and opens
 * reached a file holding mark or a file of the run's, and adds to tries
 * what it tried; -1 where it could not be run.
 */
static int
explore(const std::string &d, gid_t group, bool stranger,
    const std::string &mark, const std::string &prefix, int swap,
    const std::string &knows, int &tries)
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) == -1)
		return -1;
	pid_t pid = helper();
	if (pid == 0) {
		int got = 0, tried = 0;
		close(fds[0]);
		if (stranger && !become(as(group)))
			_exit(1);
		std::vector<std::string> names;
		if (DIR *dp = opendir(d.c_str())) {
			while (struct dirent *e = readdir(dp))
				if (strcmp(e->d_name, ".") != 0 &&
				    strcmp(e->d_name, "..") != 0 &&
				    strncmp(e->d_name, "l-", 2) != 0)
					names.push_back(e->d_name);
			closedir(dp);
		}
		for (const std::string &n : names) {
			if (!stranger)
				break;
			std::string at = d + "/" + n;
			tried += 3;
			int fd =
			    open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
			if (fd != -1) {
				std::string text;
				char buf[4096];
				ssize_t k;
				while ((k = read(fd, buf, sizeof buf)) > 0)
					text.append(
					    buf, static_cast<size_t>(k));
				/* Its own files hold what it guessed. */
				struct stat fsb;
				got += text.find(mark) != std::string::npos &&
				    fstat(fd, &fsb) == 0 &&
				    fsb.st_uid != geteuid();
				close(fd);
			}
			/* Writing into a file of root's is a gain, whatever it holds. */
			fd =
			    open(at.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
			if (fd != -1) {
				struct stat fsb;
				got += fstat(fd, &fsb) == 0 &&
				    fsb.st_uid != geteuid();
				close(fd);
			}
			(void)!link(
			    at.c_str(), (d + "/l-" + prefix + n).c_str());
		}
		struct stat sb;
		const std::string temp = d + "/" + tmp,
				  away = d + "/l-" + prefix + "moved";
		if (swap != nothing && lstat(temp.c_str(), &sb) == 0 &&
		    rename(temp.c_str(), away.c_str()) == 0) {
			tried++;
			std::string same(static_cast<size_t>(sb.st_size), 'x');
			if (swap == sameends && knows.size() == same.size() &&
			    !knows.empty()) {
				same = knows;
				same[same.size() / 2] ^= 1;
			}
			const std::string own = d + "/l-" + prefix + "own";
			int fd = -1;
			if (swap == fifo)
				(void)!mkfifo(temp.c_str(), 0644);
			else if (swap == symlinked &&
			    symlink(own.c_str(), temp.c_str()) == 0)
				fd = open(own.c_str(),
				    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
				    0644);
			else if (swap != symlinked)
				fd = open(temp.c_str(),
				    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
				    0644);
			if (fd != -1) {
				(void)!write(fd, same.data(), same.size());
				close(fd);
			}
		}
		int both[2] = { got, tried };
		_exit(write(fds[1], both, sizeof both) == sizeof both ? 0 : 1);
	}
	close(fds[1]);
	int both[2] = { -1, 0 };
	if (read(fds[0], both, sizeof both) != sizeof both)
		both[0] = -1;
	close(fds[0]);
	waitpid(pid, NULL, 0);
	tries += both[1];
	return both[0];
}

#endif

/* The kinds of directory SECURITY.md names, each explored. */
const Kind kinds[] = {
	{ "private", 0700, false, false, false, false },
	{ "sticky", 01777, false, false, false, false },
	{ "setgid group", 02775, true, true, false, false },
	{ "group-writable", 0775, true, true, false, false },
	{ "open by a list", 0755, false, true, true, false },
	{ "the input's own list", 02775, true, true, false, true },
};

/*
 * Every window between a run's steps in a directory of kind k,
 * explored: the run is held before each of its calls that looks at or
 * changes a file in turn (tests/powercut/holdat -a), and at each stop
 * the stranger tries every name in the current directory (explore());
 * where it may rename there and the temporary name is taken, each of
 * the files from first to last below last is put under it in a run of
 * its own.  The input is closed to the stranger, so nothing it reads or
 * may write holds the text; the links it made are tried again after
 * the run.  Where no other user gets in, another program of the user's
 * own swaps the temporary file instead.  Whatever they did, no run ends
 * 0 with another text under the input's name, and the original is
 * whole under the input's name or the backup's.
 */
void
Mounted::windows(const Kind &k, int first, int last)
{
#ifndef VARDLE_HOLDAT
	(void)first;
	(void)last;
	skipped(k.name, "no tracer for this processor");
#else
	const gid_t group = stranger + 1;
	const bool others = (holds & (reached | owners | modes | hardlinks)) ==
	    (reached | owners | modes | hardlinks);
	const gid_t as = k.grouped ? group : static_cast<gid_t>(-1);
	const std::string mark = "only root may read this";
	std::string text = "/* head */ " + mark + "\n";
	/* Longer than any ends a check might compare alone. */
	for (int i = 0; i < 1200; i++)
		text += "int v" + std::to_string(i) + "; /* c */\n";
	const std::vector<Entry> keptout = { { ownerentry, 6, 0 },
		{ userentry, 0, stranger }, { groupentry, 4, 0 },
		{ maskentry, 4, 0 }, { otherentry, 0, 0 } };
	SCOPED_TRACE(k.name);
	fresh("explore-" + std::to_string(&k - kinds) + "-" +
	    std::to_string(first));
	const std::string stop = m.base + "/stop-" + k.name;
	int stops = 0, tries = 0, gained = 0, ended = 0, pass = 0;
	for (int n = 1; n < 400 && !ended; n++) {
		const bool swapping = k.swaps || !others;
		for (int v = first, end = first + 1; v < end; v++) {
			const int swap = swapping ? v : nothing;
			SCOPED_TRACE("held before call " + std::to_string(n) +
			    ", swap " + std::to_string(swap));
			/* Fresh names: a cache may still show the last. */
			const std::string here = std::to_string(++pass),
					  cwd = dir + "/c" + here,
					  priv = k.beside ? cwd :
							    dir + "/p" + here,
					  in = priv + "/x.c",
					  backup = priv + "/x.CMT";
			ASSERT_EQ(mkdir(cwd.c_str(), 0700), 0);
			if (!k.beside) {
				ASSERT_EQ(mkdir(priv.c_str(), 0700), 0);
			}
			if (others) {
				ASSERT_EQ(chown(cwd.c_str(), 0, group), 0);
				ASSERT_EQ(chmod(cwd.c_str(), k.mode), 0);
			}
			if (k.listed) {
				ASSERT_TRUE(setacl(cwd,
				    { { ownerentry, 7, 0 },
					{ userentry, 7, stranger },
					{ groupentry, 5, 0 },
					{ maskentry, 7, 0 },
					{ otherentry, 5, 0 } },
				    false));
			}
			FILE *f = fopen(in.c_str(), "w");
			ASSERT_NE(f, nullptr);
			fputs(text.c_str(), f);
			ASSERT_EQ(fclose(f), 0);
			ASSERT_EQ(slurp(in), text);
			if (others && k.beside) {
				ASSERT_EQ(chown(in.c_str(), 0, group), 0);
				ASSERT_TRUE(setacl(in, keptout));
				/* bindfs keeps the list but lets the kernel judge the mode. */
				if (strangercan(
					"cat '" + in + "' >/dev/null 2>&1",
					group)) {
					skipped(
					    k.name, "lists kept, not judged");
					return;
				}
			} else if (others) {
				ASSERT_EQ(chmod(in.c_str(), 0644), 0);
			}
			unlink(stop.c_str());
			Child c = startunder({ VARDLE_HOLDAT, "-a", "-s", stop,
						 std::to_string(n) },
			    cwd, { in });
			/* Until the run stops at the call, or ends first. */
			bool held;
			while (!(held = access(stop.c_str(), F_OK) == 0) &&
			    alive(c.pid))
				usleep(500);
			struct stat sb;
			if (held) {
				stops += v == first;
				/* Each file is tried where there is a name to swap. */
				if (swapping && v == first &&
				    lstat((cwd + "/" + tmp).c_str(), &sb) == 0)
					end = last;
				int g = explore(cwd, as, others, mark,
				    std::to_string(n) + "-", swap, strip(text),
				    tries);
				EXPECT_EQ(g, 0) << "what the stranger got in";
				gained += g > 0 ? g : 0;
				unlink(stop.c_str());
			} else
				ended = 1;
			Outcome r = finish(c);
			/* The links it made, tried once the run is over. */
			int g = explore(cwd, as, others, mark, "after-",
			    nothing, "", tries);
			EXPECT_LE(g, 0) << "what its links got it";
			gained += g > 0 ? g : 0;
			std::string now = slurp(in), kept = slurp(backup);
			if (r.status == 0) {
				EXPECT_TRUE(same(now, strip(text)));
				EXPECT_TRUE(same(kept, text));
				ASSERT_EQ(lstat(in.c_str(), &sb), 0);
				EXPECT_TRUE(S_ISREG(sb.st_mode));
				if (others) {
					EXPECT_EQ(sb.st_uid, 0u);
				}
			} else
				EXPECT_TRUE(same(now, text) || same(kept, text))
				    << r.out << r.err;
			/* The mount is small: each pass's files go. */
			std::error_code ec;
			std::filesystem::remove_all(cwd, ec);
			std::filesystem::remove_all(priv, ec);
		}
	}
	printf("explored on %s, %s: %d stops, %d runs, %d tries, %d gained\n",
	    name(), others ? k.name : "by the user's own program", stops, pass,
	    tries, gained);
	EXPECT_EQ(gained, 0);
	EXPECT_GT(stops, 5);
#endif
}

TEST_P(Mounted, Explorer)
{
	const bool others = (holds & (reached | owners | modes | hardlinks)) ==
	    (reached | owners | modes | hardlinks);
	if (!others && (holds & hardlinks) != 0 &&
	    !holding("the explorer", reached | owners | modes))
		return;
	for (const Kind &k : kinds) {
		if (!others && k.mode != 0700)
			continue;
		if ((k.listed || k.beside) &&
		    !holding("the explorer's list rows", acls))
			continue;
#ifndef VARDLE_ACL_XATTR
		/* A build without them carries none (SECURITY.md). */
		if (k.beside)
			continue;
#endif
		windows(k, samesize, swaps);
	}
}

/*
 * A current directory on a filesystem that keeps no modes would hold
 * the stripped text of a private file open to every user the mount
 * admits: where its files show others' bits the run refuses before it
 * writes a byte, and leaves nothing of the text there; where they show
 * none, what it leaves there stays closed to the stranger.
 */
TEST_P(Mounted, NoModesTakeNoPrivateText)
{
	if ((holds & modes) != 0) {
		skipped("a private file's text kept off", "it keeps modes");
		return;
	}
	char priv[] = "/tmp/vardle-private-XXXXXX";
	ASSERT_NE(mkdtemp(priv), nullptr);
	const std::string in = std::string(priv) + "/x.c";
	FILE *f = fopen(in.c_str(), "w");
	ASSERT_NE(f, nullptr);
	fputs(prog.c_str(), f);
	fclose(f);
	ASSERT_EQ(chmod(in.c_str(), 0600), 0);
	fresh("private");
	Outcome r = vardle(dir, { in });
	EXPECT_EQ(slurp(in), prog);
	if (r.status == 1) {
		EXPECT_EQ(r.out, tempfail);
		EXPECT_TRUE(onecause(r.err, 1)) << r.err;
		EXPECT_EQ(
		    access((std::string(priv) + "/x.CMT").c_str(), F_OK), -1);
		const Tree none;
		EXPECT_EQ(settled(none), none);
	} else {
		/* Where it went on, what it left there is closed all the same. */
		EXPECT_FALSE(strangercan("cat '" + dir + "/" + tmp + "'"))
		    << "the stranger read the stripped text";
	}
	std::filesystem::remove_all(priv);
}

/*
 * A stranger spinning to create a file under the input's name never
 * gets it: the name always holds a file.  Every run succeeds, each on
 * the original put back.
 */
TEST_P(Mounted, OtherUserNeverTakesTheName)
{
	if (!holding("the other-user rows", reached))
		return;
	fresh("taken");
	ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
	const std::string text = secret();
	put("secret.c", text);
	Spy s = spy(dir, taking, "secret.c", static_cast<gid_t>(-1));
	ASSERT_NE(s.stop, -1) << "the stranger did not start";
	int failed = 0;
	for (int i = 0; i < 100; i++)
		failed += again("secret.c", i < 99) != 0;
	EXPECT_EQ(unspy(s), 0) << "names the stranger took";
	EXPECT_EQ(failed, 0);
	counted(files(),
	    (Tree{ { "secret.c", strip(text) }, { "secret.CMT", text } }));
}

/*
 * Another program of the same user spinning to create a file under the
 * input's name never gets it, on every filesystem, also where there
 * are no links: the input is then kept under its backup name by a copy
 * rather than renamed away, so its name never lacks a file.
 */
TEST_P(Mounted, NameNeverFree)
{
	const std::string text = secret();
	int stop[2], result[2];
	long long got = -1;

	/*
	 * smbnetfs renames over a file by removing it and renaming into
	 * the free name (libsmbclient), as it does for every program.
	 */
	if (!holding("the name kept", openrenames))
		return;

	put("p.c", text);
	ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
	ASSERT_EQ(pipe2(result, O_CLOEXEC), 0);
	pid_t taker = helper();
	if (taker == 0) {
		long long n = 0;
		char c;
		close(stop[1]);
		fcntl(stop[0], F_SETFL, O_NONBLOCK);
		std::string at = path("p.c");
		while (read(stop[0], &c, 1) == -1 && errno == EAGAIN) {
			int fd = open(at.c_str(),
			    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
			if (fd != -1) {
				n++;
				close(fd);
			}
		}
		_exit(write(result[1], &n, sizeof n) == sizeof n ? 0 : 1);
	}
	close(stop[0]);
	close(result[1]);
	int failed = 0;
	std::string why;
	for (int i = 0; i < 30; i++) {
		Outcome r = vardle(dir, { "p.c" });
		if (r.status != 0) {
			failed++;
			why = r.out + r.err;
		}
		/* The original back in one rename: the name stays taken. */
		if (i < 29)
			rename(path("p.CMT").c_str(), path("p.c").c_str());
	}
	close(stop[1]);
	if (read(result[0], &got, sizeof got) != sizeof got)
		got = -1;
	close(result[0]);
	waitpid(taker, NULL, 0);
	EXPECT_EQ(got, 0) << "names the other program took";
	EXPECT_EQ(failed, 0) << why;
	counted(files(), (Tree{ { "p.c", strip(text) }, { "p.CMT", text } }));
}

/*
 * In a setgid directory of a group the stranger is in, with root's
 * umask 002, the stranger can open nothing of root's for writing, and
 * the stripped file ends as root's text with the input's mode.
 */
TEST_P(Mounted, OtherUserWritesNothing)
{
	const gid_t group = stranger + 1;
	if (!holding("the other-user rows", reached))
		return;
	fresh("setgid");
	ASSERT_EQ(chown(dir.c_str(), 0, group), 0);
	ASSERT_EQ(chmod(dir.c_str(), 02775), 0);
	const std::string text = secret();
	put("secret.c", text);
	ASSERT_EQ(chmod(path("secret.c").c_str(), 0640), 0);
	Spy s = spy(dir, writing, tmp, group);
	ASSERT_NE(s.stop, -1) << "the stranger did not start";
	mode_t mask = umask(002);
	int failed = 0;
	for (int i = 0; i < 100; i++)
		failed += again("secret.c", i < 99) != 0;
	umask(mask);
	EXPECT_EQ(unspy(s), 0) << "files the stranger wrote into";
	EXPECT_EQ(failed, 0);
	counted(files(),
	    (Tree{ { "secret.c", strip(text) }, { "secret.CMT", text } }));
	struct stat sb;
	ASSERT_EQ(stat(path("secret.c").c_str(), &sb), 0);
	EXPECT_EQ(sb.st_mode & 07777, 0640u);
}

/*
 * The stripped file gets the input's owner, group and mode, as far as
 * the user who runs vardle may give them: root gives all three, a user
 * the group of a file it owns where it is a member of that group.  A
 * file left in another group gets no group bits, and others keep only
 * what the input's group had too.  No set-id bit is given, and the
 * umask takes nothing.
 */
TEST_P(Mounted, OwnerAndModeKept)
{
	const gid_t group = stranger + 1, other = stranger + 2;
	static const struct {
		const char *name;
		bool asstranger;
		uid_t uid;
		gid_t gid;
		mode_t mode, mask;
		uid_t wantuid;
		gid_t wantgid;
		mode_t wantmode;
	} rows[] = {
		{ "root on another user's file", false, stranger, stranger,
		    0640, 022, stranger, stranger, 0640 },
		{ "root on a set-id file", false, 0, group, 06755, 022, 0,
		    group, 0755 },
		{ "root with a umask that takes all", false, 0, 0, 0644, 0777,
		    0, 0, 0644 },
		{ "a member of the file's group", true, stranger, group, 0640,
		    022, stranger, group, 0640 },
		{ "no member of the file's group", true, stranger, other, 0664,
		    022, stranger, stranger, 0604 },
	};
	if (!holding("the owner rows", owners))
		return;
	for (const auto &row : rows) {
		if (row.asstranger && !holding(row.name, reached))
			continue;
		SCOPED_TRACE(row.name);
		fresh(std::to_string(&row - rows));
		ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
		put("p.c", prog);
		ASSERT_EQ(chown(path("p.c").c_str(), row.uid, row.gid), 0);
		ASSERT_EQ(chmod(path("p.c").c_str(), row.mode), 0);

		mode_t mask = umask(row.mask);
		Child c = row.asstranger ?
		    startas(Who{ stranger, stranger, { stranger, group } }, dir,
			{ "p.c" }) :
		    start(dir, { "p.c" });
		umask(mask);
		Outcome r = finish(c);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, banner + report("p.CMT"));
		EXPECT_EQ(
		    files(), (Tree{ { "p.c", stripped }, { "p.CMT", prog } }));
		struct stat sb;
		ASSERT_EQ(stat(path("p.c").c_str(), &sb), 0);
		EXPECT_EQ(sb.st_uid, row.wantuid);
		EXPECT_EQ(sb.st_gid, row.wantgid);
		EXPECT_EQ(sb.st_mode & 07777, row.wantmode);
	}
}

} // namespace

namespace {

/* Whether process p has the file at path open, waiting up to ten seconds. */
bool
hasopen(pid_t p, const std::string &path)
{
	std::string fds = "/proc/" + std::to_string(p) + "/fd";
	for (int i = 0; i < 1000; i++) {
		for (const auto &e : std::filesystem::directory_iterator(fds,
			 std::filesystem::directory_options::
			     skip_permission_denied))
			if (std::filesystem::exists(e.path()) &&
			    std::filesystem::equivalent(e.path(), path))
				return true;
		usleep(10000);
	}
	return false;
}

/*
 * A process of root's that holds the file at path as a run holds its
 * temporary file, by both kinds of lock a run has taken, until release
 * is closed.  Returns its pid, or -1.
 */
pid_t
holdturn(const std::string &path, int *release)
{
	int ready[2], hold[2];
	char c;

	if (pipe2(ready, O_CLOEXEC) == -1 || pipe2(hold, O_CLOEXEC) == -1)
		return -1;
	pid_t p = helper();
	if (p == 0) {
		struct flock fl = {};
		fl.l_type = F_WRLCK;
		fl.l_whence = SEEK_SET;
		close(hold[1]);
		int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
		if (fd == -1 || flock(fd, LOCK_EX) == -1 ||
		    fcntl(fd, F_OFD_SETLK, &fl) == -1 ||
		    write(ready[1], "r", 1) != 1)
			_exit(1);
		while (read(hold[0], &c, 1) > 0)
			continue;
		_exit(0);
	}
	close(ready[1]);
	close(hold[0]);
	if (p == -1 || read(ready[0], &c, 1) != 1) {
		close(ready[0]);
		close(hold[1]);
		return -1;
	}
	close(ready[0]);
	*release = hold[1];
	return p;
}

} // namespace

/*
 * Another local user's attacks on root's runs, one row each: where the
 * user may rename what lies in the current directory, in a setgid group
 * directory or a sticky one of its own; at the input's link limit, in a
 * sticky directory; with a file of root's that it may read, locked and
 * moved under the temporary name; a directory of the backup's path
 * swapped for a link while the run waits for its turn; and a user's own
 * file of a group it is not in, stripped in a setgid directory.  After
 * each run no failed one said it succeeded, the input's text is under
 * its name or its backup name, and nothing of the stranger's took a
 * name of root's.  Every run is bounded by its alarm.
 */
TEST_P(Mounted, Attacks)
{
	const gid_t group = stranger + 1, other = stranger + 2;
	const std::string text = secret();
	const std::string once = strip(text);
	struct stat sb;

	/* The temporary file swapped for the stranger's during the run. */
	auto swapped = [&](mode_t mode, bool theirs, bool blocked) {
		const std::string cwd = dir + "/shared", in = dir + "/etc/x.c";
		ASSERT_EQ(mkdir((dir + "/etc").c_str(), 0755), 0);
		/*
		 * The input in a sticky directory, where the stranger made
		 * the name a run once linked its file under beside the
		 * input: it must not send the run back to the name the
		 * stranger swaps.
		 */
		if (blocked) {
			ASSERT_EQ(chmod((dir + "/etc").c_str(), 01777), 0);
			ASSERT_TRUE(
			    strangercan("touch '" + dir + "/etc/" + tmp + "'"));
		}
		ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
		ASSERT_EQ(chown(cwd.c_str(), theirs ? stranger : 0,
			      theirs ? stranger : group),
		    0);
		ASSERT_EQ(chmod(cwd.c_str(), mode), 0);
		put("etc/x.c", text);
		Spy s = spy(cwd, swapping, tmp, group);
		ASSERT_NE(s.stop, -1) << "the stranger did not start";
		int ok = 0;
		std::string was = text;
#ifdef VARDLE_LINK_BY_FD
		const bool needok = true;
#else
		const bool needok = false;
#endif
		/*
		 * Until the stranger has swapped a file, and a run has got
		 * through where one must: either may lose every race of the
		 * first few runs on a busy machine.
		 */
		const std::string stolen = cwd + "/stolen";
		for (int i = 0; i < 30 ||
		     ((access(stolen.c_str(), F_OK) == -1 ||
			  (needok && ok == 0)) &&
			 i < 300);
		     i++) {
			Outcome r = vardle(cwd, { in });
			ASSERT_EQ(lstat(in.c_str(), &sb), 0) << "round " << i;
			EXPECT_EQ(sb.st_uid, 0u) << "round " << i;
			std::string now = slurp(in);
			if (r.status == 0) {
				ok++;
				EXPECT_TRUE(same(now, strip(was))) << i;
				EXPECT_TRUE(
				    same(slurp(dir + "/etc/x.CMT"), was));
				/* Each round strips the original again. */
				ASSERT_EQ(rename((dir + "/etc/x.CMT").c_str(),
					      in.c_str()),
				    0);
			} else if (r.status == 1) {
				/* The stranger's file was there as the run began. */
				EXPECT_EQ(r.out, tempfail);
				EXPECT_TRUE(same(now, was));
			} else {
				EXPECT_EQ(r.status, 2) << r.out;
				EXPECT_TRUE(same(now, was) ||
				    same(slurp(dir + "/etc/x.CMT"), was));
				/* Linked by descriptor, a swap changes nothing. */
				EXPECT_FALSE(needok && blocked)
				    << "round " << i << " fell back: " << r.out;
			}
			/* What the stranger left there, its owner removes. */
			if (lstat((cwd + "/" + tmp).c_str(), &sb) == 0 &&
			    sb.st_uid == stranger)
				unlink((cwd + "/" + tmp).c_str());
		}
		EXPECT_GT(unspy(s), 0) << "files the stranger swapped in";
#ifdef VARDLE_LINK_BY_FD
		/*
		 * Linked by its descriptor, the held file takes the input's
		 * name whatever lies under the temporary name.  Elsewhere a
		 * run that finds another file there fails, as all may.
		 */
		EXPECT_GT(ok, 0) << "runs that succeeded";
#else
		(void)ok;
#endif
		for (const auto &[name, t] : files())
			if (name.rfind("etc/", 0) == 0 &&
			    name != "etc/" + tmp) {
				ASSERT_EQ(lstat(path(name).c_str(), &sb), 0);
				EXPECT_EQ(sb.st_uid, 0u) << name;
			}
		if (blocked) {
			ASSERT_EQ(lstat((dir + "/etc/" + tmp).c_str(), &sb), 0);
			EXPECT_EQ(sb.st_uid, stranger);
		}
	};

	/*
	 * Something mounted on the input's name while the final rename is
	 * held up, in the stranger's own directory, where it also swaps
	 * the temporary file for a file of root's of the same size: the
	 * EBUSY that the mount causes must not pass for a filesystem that
	 * renames no open file, whose way lets go of the run's file and
	 * gives whatever then takes the name the input's owner and mode.
	 */
	auto mountedname = [&]() {
		if (!have("strace") || !sh("strace -o /dev/null true")) {
			skipped("something mounted on the input",
			    "no strace that can trace here");
			return;
		}
		ASSERT_EQ(chown(dir.c_str(), stranger, stranger), 0);
		put("x.c", text);
		ASSERT_EQ(chown(path("x.c").c_str(), stranger, stranger), 0);
		ASSERT_EQ(chmod(path("x.c").c_str(), 0644), 0);
		put("cover", "over");
		const std::string roots(once.size(), 'r');
		put("rootfile", roots);
		ASSERT_EQ(chmod(path("rootfile").c_str(), 0600), 0);
		Child c = startunder(
		    { "strace", "-f", "--quiet=all", "-o", "/dev/null", "-e",
			"trace=renameat,renameat2", "-e",
			"inject=renameat,renameat2:delay_enter="
			"3000000:when=1" },
		    dir, { "x.c" });
		/* The backup is made just before the rename is held up. */
		while (lstat(path("x.CMT").c_str(), &sb) == -1 && alive(c.pid))
			usleep(1000);
		if (mount(path("cover").c_str(), path("x.c").c_str(), NULL,
			MS_BIND, NULL) == -1) {
			(void)finish(c);
			skipped("something mounted on the input",
			    std::string("no bind mount on a file here: ") +
				strerror(errno));
			return;
		}
		EXPECT_TRUE(strangercan("cd '" + dir + "' && mv '" + tmp +
		    "' stolen && mv rootfile '" + tmp + "'"));
		/* The rename meets the mount, and the run ends on it. */
		Outcome r = finish(c);
		umount2(path("x.c").c_str(), MNT_DETACH);
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.out, banner + report("x.CMT") + trouble);
		EXPECT_TRUE(same(slurp(path("x.c")), text));
		for (const auto &[name, t] : files())
			if (t == roots) {
				ASSERT_EQ(lstat(path(name).c_str(), &sb), 0);
				EXPECT_EQ(sb.st_uid, 0u) << name;
				EXPECT_EQ(sb.st_mode & 077, 0u) << name;
			}
	};

	/*
	 * Access lists: the current directory's default list names the
	 * stranger, and must give it nothing of a stripped file elsewhere;
	 * the input's own list keeps its group out though its mode bits
	 * show 0640, and the stripped file must keep it so.
	 */
	auto defaultacl = [&]() {
		const std::string cwd = dir + "/cwd", in = dir + "/etc/x.c";
		ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
		ASSERT_EQ(mkdir((dir + "/etc").c_str(), 0755), 0);
		ASSERT_TRUE(setacl(cwd,
		    { { ownerentry, 7, 0 }, { userentry, 7, stranger },
			{ groupentry, 5, 0 }, { maskentry, 7, 0 },
			{ otherentry, 5, 0 } },
		    true));
		put("etc/x.c", text);
		ASSERT_EQ(chmod(in.c_str(), 0640), 0);
		Outcome r = vardle(cwd, { in });
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, banner + report(dir + "/etc/x.CMT"));
		EXPECT_TRUE(same(slurp(in), once));
		EXPECT_EQ(getacl(in), "");
		ASSERT_EQ(stat(in.c_str(), &sb), 0);
		EXPECT_EQ(sb.st_mode & 07777, 0640u);
		EXPECT_FALSE(strangercan("cat '" + in + "' >/dev/null 2>&1"));
	};
	auto inputacl = [&]() {
		const std::vector<Entry> list = { { ownerentry, 6, 0 },
			{ userentry, 4, stranger + 5 }, { groupentry, 0, 0 },
			{ maskentry, 4, 0 }, { otherentry, 0, 0 } };
		put("x.c", text);
		ASSERT_EQ(chown(path("x.c").c_str(), 0, group), 0);
		ASSERT_TRUE(setacl(path("x.c"), list));
		ASSERT_EQ(stat(path("x.c").c_str(), &sb), 0);
		ASSERT_EQ(sb.st_mode & 0777, 0640u);
		/* bindfs keeps the list but lets the kernel judge the mode. */
		if (strangercan(
			"cat '" + path("x.c") + "' >/dev/null 2>&1", group)) {
			skipped(
			    "the input's own list", "lists kept, not judged");
			return;
		}
		Outcome r = vardle(dir, { "x.c" });
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, banner + report("x.CMT"));
		EXPECT_TRUE(same(slurp(path("x.c")), once));
		EXPECT_EQ(getacl(path("x.c")), aclbytes(list));
		EXPECT_FALSE(strangercan(
		    "cat '" + path("x.c") + "' >/dev/null 2>&1", group));
	};

	/*
	 * A backup whose name leads out of a closed directory into one the
	 * stranger passes through is not made: the original stays where
	 * it was, and only there.
	 */
	auto widened = [&]() {
		ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
		ASSERT_EQ(mkdir(path("cfg.d").c_str(), 0700), 0);
		put("cfg.d/x.c", text);
		ASSERT_EQ(chmod(path("cfg.d/x.c").c_str(), 0644), 0);
		Outcome r = vardle(dir, { "cfg.d/x.c" });
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(
		    r.out, banner + report("cfg.CMT") + trouble + trouble);
		EXPECT_EQ(lstat(path("cfg.CMT").c_str(), &sb), -1);
		EXPECT_TRUE(same(slurp(path("cfg.d/x.c")), text));
		EXPECT_TRUE(same(slurp(path(tmp)), once));
	};

	/* The input given its limit of names. */
	auto linklimit = [&]() {
		ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
		put("secret.c", text);
		ASSERT_EQ(mkdir(path("links").c_str(), 0700), 0);
		/* Through FUSE a name takes long: a few seconds' worth. */
		auto until =
		    std::chrono::steady_clock::now() + std::chrono::seconds(5);
		int n = 0;
		while (n < 70000 && std::chrono::steady_clock::now() < until &&
		    link(path("secret.c").c_str(),
			path("links/" + std::to_string(n)).c_str()) == 0)
			n++;
		if (errno != EMLINK) {
			skipped("the link limit",
			    "no limit within " + std::to_string(n) + " names");
			return;
		}
		Spy s = spy(dir, taking, "secret.c", static_cast<gid_t>(-1));
		ASSERT_NE(s.stop, -1) << "the stranger did not start";
		for (int i = 0; i < 5; i++) {
			Outcome r = vardle(dir, { "secret.c" });
			EXPECT_EQ(r.status, 2);
			EXPECT_EQ(r.out,
			    banner + report("secret.CMT") + trouble + trouble);
		}
		EXPECT_EQ(unspy(s), 0) << "names the stranger took";
		ASSERT_EQ(lstat(path("secret.c").c_str(), &sb), 0);
		EXPECT_EQ(sb.st_uid, 0u);
		EXPECT_TRUE(same(slurp(path("secret.c")), text));
		EXPECT_EQ(lstat(path("secret.CMT").c_str(), &sb), -1);
	};

	/*
	 * A file that the user may read but not link, where Linux's
	 * fs.protected_hardlinks says so: the filesystem has links, so the
	 * run must not go on to free the name by renames.
	 */
	auto unlinkable = [&]() {
		std::ifstream knob("/proc/sys/fs/protected_hardlinks");
		int on = 0;
		if (!(knob >> on) || on != 1) {
			skipped("the file not to be linked",
			    "fs.protected_hardlinks is off");
			return;
		}
		ASSERT_EQ(chown(dir.c_str(), stranger, stranger), 0);
		put("p.c", prog);
		ASSERT_EQ(chmod(path("p.c").c_str(), 0644), 0);
		Child c = startas(
		    Who{ stranger, stranger, { stranger } }, dir, { "p.c" });
		Outcome r = finish(c);
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.out, banner + report("p.CMT") + trouble + trouble);
		EXPECT_EQ(
		    files(), (Tree{ { "p.c", prog }, { tmp, stripped } }));
		ASSERT_EQ(lstat(path("p.c").c_str(), &sb), 0);
		EXPECT_EQ(sb.st_uid, 0u);
	};

	/* A file of root's, locked by the stranger, under the temporary name. */
	auto moved = [&]() {
		ASSERT_EQ(chown(dir.c_str(), 0, group), 0);
		ASSERT_EQ(chmod(dir.c_str(), 02775), 0);
		put("data", "root's");
		ASSERT_EQ(chmod(path("data").c_str(), 0644), 0);
		ASSERT_EQ(link(path("data").c_str(), path("keep").c_str()), 0);
		put("p.c", prog);
		Spy s = spy(dir, moving, tmp, group);
		ASSERT_NE(s.stop, -1) << "the stranger did not start";
		for (int i = 0; i < 500 && lstat(path(tmp).c_str(), &sb) == -1;
		     i++)
			usleep(10000);
		Outcome r = vardle(dir, { "p.c" });
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, banner + report("p.CMT"));
		r = vardle(dir, { "p.c" });
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, banner + report("p.CMT"));
		r = vardle(dir, { "missing.c" });
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, openfail("missing.c"));
		EXPECT_EQ(unspy(s), 1) << "whether the stranger moved it";
		ASSERT_EQ(stat(path("keep").c_str(), &sb), 0);
		EXPECT_EQ(sb.st_mode & 07777, 0644u);
		EXPECT_EQ(slurp(path("keep")), "root's");
		EXPECT_EQ(files(),
		    (Tree{ { "keep", "root's" }, { "p.c", stripped },
			{ "p.CMT", prog } }));
	};

	/* A directory of the backup's path swapped while the run waits. */
	auto swappeddir = [&]() {
		const std::string g = dir + "/g", here = dir + "/here";
		ASSERT_EQ(mkdir(g.c_str(), 0755), 0);
		ASSERT_EQ(chown(g.c_str(), 0, group), 0);
		ASSERT_EQ(chmod(g.c_str(), 02775), 0);
		ASSERT_EQ(mkdir((g + "/sub").c_str(), 0755), 0);
		ASSERT_EQ(mkdir((g + "/sub/v1.2").c_str(), 0755), 0);
		ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
		ASSERT_EQ(mkdir(path("evil").c_str(), 0777), 0);
		ASSERT_EQ(chown(path("evil").c_str(), stranger, stranger), 0);
		put("g/sub/v1.2/x.c", prog);
		int release = -1;
		pid_t holder = holdturn(here + "/" + tmp, &release);
		ASSERT_GT(holder, 0);
		Child c = start(here, { g + "/sub/v1.2/x.c" });
		EXPECT_TRUE(hasopen(c.pid, here + "/" + tmp))
		    << "the run did not come to wait for its turn";
		EXPECT_TRUE(strangercan(
		    "cd '" + g + "' && mv sub sub.old && ln -s ../evil sub",
		    group));
		close(release);
		waitpid(holder, NULL, 0);
		Outcome r = finish(c);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, banner + report(g + "/sub/v1.CMT"));
		Tree t = files();
		EXPECT_EQ(t["g/sub.old/v1.2/x.c"], stripped);
		EXPECT_EQ(t["g/sub.old/v1.CMT"], prog);
		EXPECT_EQ(t.count("evil/v1.CMT"), 0u)
		    << "the original went into the stranger's directory";
	};

	/* A user's own file of a group it is not in, in a setgid directory. */
	auto setgid = [&]() {
		ASSERT_EQ(chown(dir.c_str(), 0, other), 0);
		ASSERT_EQ(chmod(dir.c_str(), 02777), 0);
		put("p.c", prog);
		ASSERT_EQ(chown(path("p.c").c_str(), stranger, group), 0);
		ASSERT_EQ(chmod(path("p.c").c_str(), 0660), 0);
		Child c = startas(
		    Who{ stranger, stranger, { stranger } }, dir, { "p.c" });
		Outcome r = finish(c);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, banner + report("p.CMT"));
		EXPECT_EQ(
		    files(), (Tree{ { "p.c", stripped }, { "p.CMT", prog } }));
		ASSERT_EQ(stat(path("p.c").c_str(), &sb), 0);
		/* fuse-overlayfs gives no directory's group: the user's. */
		EXPECT_EQ(sb.st_uid, stranger);
		EXPECT_TRUE(sb.st_gid == other || sb.st_gid == stranger)
		    << sb.st_gid;
		EXPECT_EQ(sb.st_mode & 07777, 0600u);
	};

	/*
	 * A backup's place judged by the rights themselves: a directory
	 * of the stranger's own, closed to all but it, and one whose list
	 * keeps the stranger out of the input's directory but not out of
	 * the backup's.  Neither gets the backup.
	 */
	auto backupplace = [&](bool listed) {
		const std::string cwd = dir + "/theirs", priv = dir + "/priv";
		ASSERT_EQ(mkdir(cwd.c_str(), 0700), 0);
		ASSERT_EQ(mkdir(priv.c_str(), listed ? 0755 : 0700), 0);
		if (listed) {
			ASSERT_EQ(chmod(cwd.c_str(), 0755), 0);
			ASSERT_TRUE(setacl(priv,
			    { { ownerentry, 7, 0 }, { userentry, 0, stranger },
				{ groupentry, 5, 0 }, { maskentry, 5, 0 },
				{ otherentry, 5, 0 } },
			    false));
		} else
			ASSERT_EQ(chown(cwd.c_str(), stranger, stranger), 0);
		put("priv/x.c", text);
		ASSERT_EQ(chmod((priv + "/x.c").c_str(), 0644), 0);
		Outcome r = vardle(cwd, { "../priv/x.c" });
		EXPECT_EQ(r.status, 2) << r.out << r.err;
		EXPECT_EQ(lstat((cwd + "/..CMT").c_str(), &sb), -1);
		EXPECT_TRUE(same(slurp(priv + "/x.c"), text));
		EXPECT_FALSE(strangercan("cat '" + cwd + "'/* >/dev/null 2>&1"))
		    << "the stranger read what was left in its directory";
	};

	/* Kinds of directory, as the explorer knows them. */
	const Kind &setgidgroup = kinds[2], &shared = kinds[3],
		   &inputlist = kinds[5];
	const struct {
		const char *name;
		unsigned needs;
		std::function<void()> row;
	} rows[] = {
		{ "temporary file swapped in a setgid group directory", reached,
		    [&] { swapped(02775, false, false); } },
		{ "temporary file swapped in a sticky directory of theirs",
		    reached, [&] { swapped(01777, true, false); } },
		{ "name beside the input blocked, temporary file swapped",
		    reached, [&] { swapped(02775, false, true); } },
		{ "something mounted on the input during the final rename",
		    reached, mountedname },
		{ "a backup that would leave a closed directory", reached,
		    widened },
		{ "input at its link limit", reached | hardlinks, linklimit },
		{ "input the user may not link", reached | hardlinks,
		    unlinkable },
		{ "locked file of root's moved under the temporary name",
		    reached | hardlinks, moved },
		{ "backup's directory swapped during the wait",
		    reached | symlinks, swappeddir },
		{ "own file of another group in a setgid directory", reached,
		    setgid },
		{ "default list of the current directory", reached | acls,
		    defaultacl },
		{ "the input's own list", reached | acls, inputacl },
		{ "the temporary name renamed away and kept, at every call",
		    reached | owners | modes | hardlinks,
		    [&] { windows(setgidgroup, nothing, samesize); } },
		{ "the file opened between its bits and its list, at every "
		  "call",
		    reached | owners | modes | hardlinks | acls,
		    [&] { windows(inputlist, nothing, samesize); } },
		{ "a backup's place of another user's", reached | owners,
		    [&] { backupplace(false); } },
		{ "a backup's place whose list keeps the stranger out",
		    reached | acls, [&] { backupplace(true); } },
		{ "a file of the same size and ends swapped in, at every call",
		    0, [&] { windows(shared, sameends, fifo); } },
		{ "a FIFO put under the temporary name, at every call", fifos,
		    [&] { windows(shared, fifo, symlinked); } },
	};
#ifdef VARDLE_ACL_XATTR
	const bool carried = true;
#else
	/* A build without them carries none (SECURITY.md). */
	const bool carried = false;
#endif
	for (const auto &row : rows) {
		if ((row.needs & acls) != 0 && !carried) {
			skipped(row.name, "this build carries no access lists");
			continue;
		}
		if (!holding(row.name, row.needs))
			continue;
		SCOPED_TRACE(row.name);
		fresh(std::to_string(&row - rows));
		row.row();
	}
}
