/*
 * Runs that share a directory share its temporary file, so they must take
 * turns on it.  These tests run many at once, hold the temporary file
 * from outside, kill runs at random moments and fill the disk, and then
 * look at every file left: the input's text must always be on disk, and
 * no run that failed may have said it succeeded.
 */
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "table.h"

namespace {

using Turns = Scratch;

/*
 * Starts a process that holds the lock on the file at path, as a run
 * holds its temporary file, and returns once it does.  It lets go when
 * the test closes *release, after doing then() (which fails it when it
 * returns false), and stays until killed.  Returns its pid, or -1.
 */
pid_t
holdlock(
    const std::string &path, int *release, const std::function<bool()> &then)
{
	int ready[2], hold[2];
	char c;

	/* Only the holder may keep these open, or it waits forever. */
	if (pipe2(ready, O_CLOEXEC) == -1 || pipe2(hold, O_CLOEXEC) == -1)
		return -1;
	pid_t holder = helper();
	if (holder == 0) {
		int fd = open(path.c_str(), O_RDWR);
		struct flock fl = {};
		fl.l_type = F_WRLCK;
		fl.l_whence = SEEK_SET;
		if (fd == -1 || fcntl(fd, F_OFD_SETLKW, &fl) == -1)
			_exit(1);
		close(hold[1]);
		if (write(ready[1], "r", 1) != 1)
			_exit(1);
		while (read(hold[0], &c, 1) > 0)
			continue;
		if (!then())
			_exit(1);
		fl.l_type = F_UNLCK;
		fcntl(fd, F_OFD_SETLK, &fl);
		pause();
		_exit(0);
	}
	close(ready[1]);
	close(hold[0]);
	if (holder == -1 || read(ready[0], &c, 1) != 1) {
		close(ready[0]);
		close(hold[1]);
		return -1;
	}
	close(ready[0]);
	*release = hold[1];
	return holder;
}

/*
 * A process a test starts, and one that then became another user, ends
 * when the test's process ends, by any means: otherwise one that still
 * held the test's output open would hold up the test runner for ever.
 * Each here holds the write end of a pipe; the pipe reads as ended
 * once both are gone.
 */
TEST(Helpers, EndWithTheTest)
{
	int ends[2], ready[2];
	char c;

	if (geteuid() != 0)
		GTEST_SKIP() << "becoming another user needs root";
	ASSERT_EQ(pipe(ends), 0);
	ASSERT_EQ(pipe(ready), 0);
	pid_t test = fork();
	if (test == 0) {
		close(ends[0]);
		for (bool other : { false, true }) {
			pid_t p = helper();
			if (p == 0) {
				if (other &&
				    !become(Who{ 12345, 12345, { 12345 } }))
					_exit(1);
				if (write(ready[1], "r", 1) != 1)
					_exit(1);
				pause();
				_exit(0);
			}
			if (p == -1 || read(ready[0], &c, 1) != 1)
				_exit(1);
		}
		/* Ended as a test that failed would be. */
		abort();
	}
	close(ends[1]);
	close(ready[0]);
	close(ready[1]);
	ASSERT_GT(test, 0);
	int st;
	ASSERT_EQ(waitpid(test, &st, 0), test);
	EXPECT_TRUE(WIFSIGNALED(st));
	struct pollfd pfd = { ends[0], POLLIN, 0 };
	if (poll(&pfd, 1, 10000) == 1)
		EXPECT_EQ(read(ends[0], &c, 1), 0);
	else
		ADD_FAILURE() << "a helper outlived the test";
	close(ends[0]);
}

TEST_F(Turns, ParallelRunsGiveWhatSerialRunsGive)
{
	std::mt19937 rng(8);
	std::uniform_int_distribution<size_t> small(0, 8192);
	std::vector<std::string> texts;

	/* Some files need several of the filter's blocks. */
	for (int i = 0; i < 300; i++)
		texts.push_back(ctext(rng,
		    i % 50 == 7 ? (3u << 20) / 2 + small(rng) * 97 :
				  small(rng)));
	atonce(texts, 16);
}

/*
 * Another process holds the temporary file: a run waits, changes nothing
 * meanwhile, and goes on once the holder lets go or dies.  A holder may
 * be a run between its two renames, whose input has no name for that
 * instant: a run that finds no input then waits too, and takes the file
 * that the holder renames in.
 */
TEST_F(Turns, RunWaitsForTheHolder)
{
	const std::string held = "half done";
	struct {
		const char *name;
		bool killed, renamed;
	} rows[] = {
		{ "holder lets go", false, false },
		{ "holder killed", true, false },
		{ "input renamed in by the holder", false, true },
	};

	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		int release;
		const std::string in = row.renamed ? "p.new" : "p.c";
		put(in, prog);
		put(tmp, held);
		/* As a run keeps it: only a file no one else can open is waited on. */
		ASSERT_EQ(chmod(path(tmp).c_str(), 0600), 0);
		const Tree waiting{ { in, prog }, { tmp, held } };

		pid_t holder = holdlock(path(tmp), &release, [&] {
			return !row.renamed ||
			    rename(path(in).c_str(), path("p.c").c_str()) == 0;
		});
		ASSERT_GT(holder, 0);

		Child r = start(dir, { "p.c" });
		EXPECT_TRUE(sleepsin(r.pid, { "lock", "setlk" }))
		    << "the run did not wait";
		EXPECT_TRUE(files() == waiting) << "the run changed files";
		if (row.killed)
			kill(holder, SIGKILL);
		close(release);

		Outcome o = finish(r);
		EXPECT_EQ(o.status, 0);
		EXPECT_EQ(o.out, banner + report("p.CMT"));
		EXPECT_TRUE(files() ==
		    (Tree{ { "p.c", strip(prog) }, { "p.CMT", prog } }));
		if (holder > 0) {
			kill(holder, SIGKILL);
			waitpid(holder, NULL, 0);
		}
		unlink(path("p.c").c_str());
		unlink(path("p.CMT").c_str());
	}
}

/*
 * Given many files, one process strips them in turn, and each file's
 * run lets go of all it opened, locked or took before the next begins,
 * whichever step it ends at: under a limit of 16 descriptors, runs that
 * each kept one would fail within a few files.  The files, in a
 * directory of their own (which each run opens), end in turn at each
 * way out: a symbolic link refused at the open, a backup that holds
 * another text, nothing to strip on a second run, and a swap.
 */
TEST_F(Turns, ManyFilesShareNothing)
{
	ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
	std::vector<std::string> args;
	std::string want = banner;
	Tree after;
	for (int i = 0; i < 48; i++) {
		const std::string n = "d/f" + std::to_string(i),
				  name = n + ".c", backup = n + ".CMT";
		args.push_back(name);
		switch (i % 4) {
		case 0:
			ASSERT_EQ(
			    symlink("elsewhere.c", path(name).c_str()), 0);
			after[name] = "<link elsewhere.c>";
			want += openfail(name);
			break;
		case 1:
			put(name, prog);
			put(backup, "another text");
			after[name] = prog;
			after[backup] = "another text";
			want += backupheld(backup);
			break;
		case 2:
			put(name, strip(prog));
			put(backup, prog);
			after[name] = strip(prog);
			after[backup] = prog;
			want += report(backup);
			break;
		default:
			put(name, prog);
			after[name] = strip(prog);
			after[backup] = prog;
			want += report(backup);
		}
	}
	after["d"] = dirmark;
	Child r = startunder(
	    { "/bin/sh", "-c", "ulimit -n 16 && exec \"$0\" \"$@\"" }, dir,
	    args);
	Outcome o = finish(r);
	EXPECT_EQ(o.status, 1) << o.err;
	EXPECT_EQ(o.out, want);
	EXPECT_TRUE(files() == after);
}

/*
 * A directory on the input's path that another user can change is
 * swapped for a link to elsewhere while the run waits its turn: the run
 * goes on in the directory it first found, and the files the link
 * leads to stay as they were.
 */
TEST_F(Turns, DirectorySwappedMidRunIsNotFollowed)
{
	int release;

	lay({ { "sub", dirmark }, { "sub/x.c", prog }, { "victim", dirmark },
	    { "victim/x.c", "theirs" }, { "victim/x.CMT", "their backup" } });
	put(tmp, "held");
	ASSERT_EQ(chmod(path(tmp).c_str(), 0600), 0);
	pid_t holder = holdlock(path(tmp), &release, [] { return true; });
	ASSERT_GT(holder, 0);

	Child r = start(dir, { "sub/x.c" });
	EXPECT_TRUE(sleepsin(r.pid, { "lock", "setlk" }))
	    << "the run did not wait";
	EXPECT_EQ(rename(path("sub").c_str(), path("sub.old").c_str()), 0);
	EXPECT_EQ(symlink("victim", path("sub").c_str()), 0);
	close(release);
	Outcome o = finish(r);
	kill(holder, SIGKILL);
	waitpid(holder, NULL, 0);

	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(o.out, banner + report("sub/x.CMT"));
	EXPECT_EQ(files(),
	    (Tree{ { "sub", "<link victim>" }, { "sub.old", dirmark },
		{ "sub.old/x.c", stripped }, { "sub.old/x.CMT", prog },
		{ "victim", dirmark }, { "victim/x.c", "theirs" },
		{ "victim/x.CMT", "their backup" } }));
}

/*
 * Whatever moment a run is killed at, its input's text is under the
 * input name or the backup name, and later runs are not held up.
 */
TEST_F(Turns, KilledRunsLoseNothing)
{
	killed(25, 9);
	/* And runs of three files each, one after another in one process. */
	killed(12, 11, 3);
}

/*
 * A small disk, private to this test: tmpfs, or ext4 on a loop device
 * where the test may make one, since a run sets room aside for its
 * output on ext4 and not on tmpfs.  It lives in a mount namespace of its own, and a
 * user namespace where the test is not run as root (which rules out
 * ext4).
 */
class FullDisk : public Scratch,
		 public testing::WithParamInterface<const char *> {
      protected:
	bool mounted = false;
	std::string image;

	void
	SetUp() override
	{
		Scratch::SetUp();
		uid_t uid = geteuid();
		gid_t gid = getegid();
		bool ext4 = strcmp(GetParam(), "ext4") == 0;
		if (ext4 && uid != 0)
			GTEST_SKIP() << "a loop device needs root";
		if (unshare(CLONE_NEWNS | (uid != 0 ? CLONE_NEWUSER : 0)) == -1)
			GTEST_SKIP()
			    << "no mount namespace: " << strerror(errno);
		if (uid != 0 &&
		    (!echo("/proc/self/setgroups", "deny") ||
			!echo("/proc/self/uid_map",
			    "0 " + std::to_string(uid) + " 1") ||
			!echo("/proc/self/gid_map",
			    "0 " + std::to_string(gid) + " 1")))
			GTEST_SKIP() << "no user namespace";
		if (mount("none", "/", NULL, MS_REC | MS_PRIVATE, NULL) == -1)
			GTEST_SKIP()
			    << "no private mounts: " << strerror(errno);
		if (ext4) {
			/*
			 * No journal and no blocks kept for root, so that
			 * nearly all of the disk is there to fill.
			 */
			image = dir + ".img";
			std::string cmd = "PATH=/usr/sbin:/sbin:$PATH; "
					  "mkfs.ext4 -q -F -b 1024 -m 0 -N 64 "
					  "-O ^has_journal '" +
			    image +
			    "' 32M >/dev/null 2>&1 && "
			    "mount -o loop '" +
			    image + "' '" + dir + "' 2>/dev/null";
			if (system(cmd.c_str()) != 0)
				GTEST_SKIP() << "no ext4 on a loop device";
		} else if (mount("vardle", dir.c_str(), "tmpfs", 0,
			       "size=32m") == -1)
			GTEST_SKIP() << "no tmpfs: " << strerror(errno);
		mounted = true;
	}

	void
	TearDown() override
	{
		if (mounted)
			umount2(dir.c_str(), MNT_DETACH);
		if (!image.empty())
			unlink(image.c_str());
		Scratch::TearDown();
	}

	static bool
	echo(const std::string &file, const std::string &text)
	{
		FILE *f = fopen(file.c_str(), "w");
		return f != NULL && fputs(text.c_str(), f) != EOF &&
		    fclose(f) == 0;
	}

	/* Bytes the disk has left. */
	size_t
	room() const
	{
		struct statvfs sv;

		if (statvfs(dir.c_str(), &sv) == -1)
			return 0;
		return static_cast<size_t>(sv.f_bavail) * sv.f_frsize;
	}

	/* Bytes the disk holds for name, past its end as well as before. */
	size_t
	held(const std::string &name) const
	{
		struct stat sb;

		if (stat(path(name).c_str(), &sb) == -1)
			return 0;
		return static_cast<size_t>(sb.st_blocks) * 512;
	}
};

INSTANTIATE_TEST_SUITE_P(Disks, FullDisk, testing::Values("tmpfs", "ext4"),
    [](const testing::TestParamInfo<const char *> &i) {
	    return std::string(i.param);
    });

/*
 * Eight runs at once on a disk that has room for a few of their copies:
 * those that fit succeed, the rest say the write failed and keep their
 * input as it was.
 */
TEST_P(FullDisk, RunsThatDoNotFitChangeNothing)
{
	std::mt19937 rng(10);
	std::vector<std::string> names, texts;
	int good = 0, failed = 0;
	/* The inputs take three quarters of the disk. */
	size_t each = room() * 3 / 32;

	for (int i = 0; i < 8; i++) {
		names.push_back("h" + std::to_string(i) + ".c");
		texts.push_back(ctext(rng, each));
		put(names.back(), texts.back());
	}

	std::vector<Outcome> got = together(dir, names, names.size());
	Tree t = files();
	for (size_t i = 0; i < names.size(); i++) {
		SCOPED_TRACE(names[i]);
		std::string backup = stem(names[i]) + ".CMT";
		if (got[i].status == 0) {
			EXPECT_EQ(got[i].out, banner + report(backup));
			EXPECT_TRUE(same(t[names[i]], strip(texts[i])));
			EXPECT_TRUE(same(t[backup], texts[i]));
			good++;
		} else {
			EXPECT_EQ(got[i].status, 1);
			EXPECT_EQ(got[i].out, banner + writeerr);
			EXPECT_TRUE(same(t[names[i]], texts[i]));
			EXPECT_EQ(t.count(backup), 0u);
			failed++;
		}
	}
	/* Both kinds of run, or the disk was not full at all. */
	EXPECT_GT(good, 0);
	EXPECT_GT(failed, 0);
}

/*
 * A run asks for room for as much as its input holds, and gives back
 * what the stripped text leaves unused.  A disk with room for the
 * stripped text alone must do, and after a run the stripped file holds
 * no more of the disk than its text needs.
 */
TEST_P(FullDisk, RoomForTheStrippedTextIsEnough)
{
	static const struct {
		const char *name;
		size_t percent; /* of the room left, for the input */
	} cases[] = {
		{ "room for two more inputs", 20 },
		{ "room for one more input", 45 },
		{ "room for the stripped text alone", 60 },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		size_t n = room() * c.percent / 100;
		std::string code = "int x;\n", text = "/*";
		text += std::string(n - 2 - 2 - code.size(), 'c') + "*/" + code;
		put("big.c", text);
		size_t before = room();

		Outcome o = vardle(dir, { "big.c" });
		EXPECT_EQ(o.status, 0);
		EXPECT_EQ(o.out, banner + report("big.CMT"));
		Tree t = files();
		EXPECT_EQ(t["big.c"], code);
		EXPECT_TRUE(same(t["big.CMT"], text));
		EXPECT_EQ(t.count(tmp), 0u);
		EXPECT_LE(held("big.c"), 4096u);
		/* Nothing is kept for the file that went. */
		EXPECT_GE(room() + 8192, before);

		unlink(path("big.c").c_str());
		unlink(path("big.CMT").c_str());
	}
}

/*
 * A sparse input holds almost nothing of the disk, but its stripped
 * copy is written out in full: the run that fills the disk gives the
 * room back, so that the disk is as full as before it, and keeps the
 * temporary file's name, empty.
 */
TEST_P(FullDisk, FailedWriteGivesTheRoomBack)
{
	const size_t size = room() * 4;
	const std::string big = path("sparse.c");

	int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
	ASSERT_NE(fd, -1);
	ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
	ASSERT_EQ(pwrite(fd, "x/**/", 5, 0), 5);
	close(fd);
	const size_t before = room();

	Outcome o = vardle(dir, { "sparse.c" });
	EXPECT_EQ(o.status, 1);
	EXPECT_EQ(o.out, banner + writeerr);
	EXPECT_EQ(held(tmp), 0u);
	EXPECT_EQ(slurp(path(tmp)), "");
	EXPECT_EQ(files().count("sparse.CMT"), 0u);
	EXPECT_GE(room() + 8192, before);
	struct stat sb;
	ASSERT_EQ(stat(big.c_str(), &sb), 0);
	EXPECT_EQ(static_cast<size_t>(sb.st_size), size);
}

} // namespace
