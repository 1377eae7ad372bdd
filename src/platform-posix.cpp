#include "platform.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

/*
 * Beyond POSIX.1-2008 and flock(2), what the build found the system to
 * have: a rename that refuses to replace (renameat2 on Linux,
 * renameatx_np on macOS), and on Linux the means to set room aside on
 * ext4.  Each is used in one place below.
 */
#ifdef VARDLE_HAVE_EXT4_RESERVE
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

/* Where the last part of name begins. */
static const char *
lastpart(const char *name)
{
	const char *p = strrchr(name, '/');

	return p != NULL ? p + 1 : name;
}

/*
 * The directories that names of this run lie in, other than the current
 * one, each opened once at its first use and kept for the rest of the
 * run.  A run names at most two: its input's and its backup's.
 */
enum { ndirs = 4 };
static char *dirnames[ndirs];
static int dirfds[ndirs];

/*
 * Returns a descriptor of the directory that name lies in, AT_FDCWD
 * for the current one, and sets *last to the name within it; -1 when
 * that directory cannot be opened.  Looking a directory up again by its
 * path for each call would follow a link that another user who can
 * write to its parent had swapped in for it since.
 */
static int
dirof(const char *name, const char **last)
{
	const char *l = lastpart(name);
	size_t n = static_cast<size_t>(l - name);
	char *d;
	int i, fd;

	*last = l;
	if (n == 0)
		return AT_FDCWD;
	for (i = 0; i < ndirs && dirnames[i] != NULL; i++)
		if (strlen(dirnames[i]) == n &&
		    memcmp(dirnames[i], name, n) == 0)
			return dirfds[i];
	if (i == ndirs) {
		errno = EMFILE;
		return -1;
	}
	if ((d = static_cast<char *>(malloc(n + 1))) == NULL)
		return -1;
	memcpy(d, name, n);
	d[n] = '\0';
	if ((fd = open(d, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) == -1) {
		free(d);
		return -1;
	}
	dirnames[i] = d;
	dirfds[i] = fd;
	return fd;
}

/* stat(2) of the directory dirof() gave. */
static int
dirstat(int d, struct stat *sb)
{
	return fstatat(d, ".", sb, 0);
}

/* Lets a descriptor opened without waiting block again, and gives it a stream. */
static FILE *
stream(int fd, const char *mode)
{
	FILE *f;
	int fl;

	if ((fl = fcntl(fd, F_GETFL)) == -1 ||
	    fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1 ||
	    (f = fdopen(fd, mode)) == NULL) {
		close(fd);
		return NULL;
	}
	return f;
}

char **
arguments(int *, char **argv)
{
	return argv;
}

int
dostext(void)
{
	return 0;
}

FILE *
openregular(const char *name)
{
	struct stat sb;
	const char *l;
	int d, fd;

	/* O_NONBLOCK keeps a FIFO without a writer from hanging the open. */
	if ((d = dirof(name, &l)) == -1 ||
	    (fd = openat(d, l, O_RDONLY | O_NONBLOCK | O_CLOEXEC)) == -1)
		return NULL;
	if (fstat(fd, &sb) == -1 || !S_ISREG(sb.st_mode)) {
		close(fd);
		return NULL;
	}
	return stream(fd, "r");
}

/*
 * The descriptor that holds the temporary file's lock.  It is never
 * closed: the lock has to outlast the stream, which is closed before the
 * renames, and it goes with the process.  It also gives the file its
 * rights once the file has the input's name.
 */
static int holder = -1;

static int
same(const struct stat *a, const struct stat *b)
{
	return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

/* macOS says ENOTSUP for a volume without locks (SMB), Linux EOPNOTSUPP. */
static int
nolocks(int e)
{
	return e == ENOLCK || e == EOPNOTSUPP || e == ENOTSUP || e == EINVAL;
}

/*
 * Waits for the exclusive lock on fd.  Returns 0 once it is held, or
 * when the filesystem has no locks to give; -1 on any other failure.
 */
static int
lockwait(int fd)
{
	while (flock(fd, LOCK_EX) == -1)
		if (nolocks(errno))
			return 0;
		else if (errno != EINTR)
			return -1;
	return 0;
}

/*
 * How the temporary file is opened, whatever for: O_NOFOLLOW keeps a
 * planted symbolic link from being followed, O_NONBLOCK a FIFO without
 * a reader from hanging.
 */
static const int how = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

/* Open to group or others. */
static const mode_t loose = 077;

/*
 * Takes the lock on the temporary file open on fd, described by sb and
 * owned by this user, but waits for it only where no other user can
 * have opened the file: a lock that another user holds would hold up
 * this run, and every run after it, for as long as that user liked.
 * A run creates its temporary file 0600 with one name and keeps it so
 * while it goes by that name, so a file there with a second name, or
 * open to others, is none that a run holds for its work.  A run may
 * hold one for the instant it takes to remove it, which is waited out
 * for a little while.  Where the filesystem keeps no modes (exFAT),
 * every file looks open to others, and a run's file is waited for as
 * it was; making the file 0600 tells which.  Returns 0 once the lock
 * is held (or the filesystem has none), 1 when another holds it and
 * it is not to be waited for, -1 on failure.
 */
static int
turn(int fd, const struct stat *sb)
{
	struct stat now;
	int tries;

	if (sb->st_nlink == 1 && (sb->st_mode & loose) == 0)
		return lockwait(fd);
	for (tries = 0; tries < 250; tries++) {
		if (flock(fd, LOCK_EX | LOCK_NB) == 0 || nolocks(errno))
			return 0;
		if (errno != EWOULDBLOCK)
			return -1;
		if (tries == 0 && sb->st_nlink == 1 &&
		    (fchmod(fd, sb->st_mode & 0700) == -1 ||
			fstat(fd, &now) == -1 || (now.st_mode & loose) != 0))
			return lockwait(fd);
		usleep(1000);
	}
	return 1;
}

/*
 * Whether the name last in directory d still leads to the file that sb
 * describes; -1 when it cannot be told.
 */
static int
stillnamed(int d, const char *last, const struct stat *sb)
{
	struct stat nsb;

	if (fstatat(d, last, &nsb, AT_SYMLINK_NOFOLLOW) == -1)
		return errno == ENOENT ? 0 : -1;
	return same(&nsb, sb);
}

/*
 * Opens name in directory d as a temporary file for this process: a
 * file it creates, or a leftover that it then waits its turn on.  Sets
 * *made to say which, and *writable whether the leftover could be
 * opened for writing.  A name that does not exist when it is opened is
 * tried again: the run that held the file may have renamed it away in
 * that instant, and gocryptfs, for one, then fails even an O_CREAT open
 * with ENOENT.
 */
static int
opentemp(int d, const char *name, int *made, int *writable)
{
	int fd, tries;

	for (tries = 0; tries < 1000; tries++) {
		*made = 1;
		*writable = 1;
		if ((fd = openat(
			 d, name, O_RDWR | O_CREAT | O_EXCL | how, 0600)) != -1)
			return fd;
		if (errno == ENOENT)
			continue;
		if (errno != EEXIST)
			return -1;
		/*
		 * A leftover may be read-only; a run holding it is waited for
		 * all the same.
		 */
		*made = 0;
		fd = openat(d, name, O_RDWR | how);
		if (fd == -1 && errno == EACCES) {
			*writable = 0;
			fd = openat(d, name, O_RDONLY | how);
		}
		if (fd != -1 || errno != ENOENT)
			return fd;
	}
	return -1;
}

FILE *
taketemp(const char *name)
{
	struct stat fsb;
	const char *l;
	int d, fd, wfd, made, writable, t, gone = 0;

	if ((d = dirof(name, &l)) == -1)
		return NULL;
	/*
	 * The lock is only worth having on the file that still goes by the
	 * name: the run that held it last may have renamed it to its own
	 * input.  Only a file this run created is ever written: a leftover
	 * is removed once its turn has come and made afresh, so that
	 * nothing reaches a second name of it, even where the filesystem
	 * does not count names (sshfs says 1 for a file with two).
	 */
	for (;;) {
		if ((fd = opentemp(d, l, &made, &writable)) == -1)
			return NULL;
		/*
		 * Another user's file is refused before any waiting: writing
		 * into it and giving it the input's name would give that user
		 * the input, and a lock held on it would hold up every run in
		 * the directory.
		 */
		if (fstat(fd, &fsb) == -1) {
			/*
			 * A run waiting for its turn may take the lock on a
			 * file just made before its maker does, and remove it
			 * as a leftover; some FUSE filesystems (securefs)
			 * then fail even fstat(2) on it.  It is made again.
			 */
			if (errno != ENOENT || ++gone == 1000)
				break;
			close(fd);
			continue;
		}
		if (!S_ISREG(fsb.st_mode) || (!made && fsb.st_uid != geteuid()))
			break;
		/*
		 * A file's rights are judged only while it is still the
		 * temporary file: the run that held it may have given it its
		 * input's name, and then its input's rights.  One already
		 * gone is looked for again.
		 */
		if (made)
			t = lockwait(fd);
		else if ((t = stillnamed(d, l, &fsb)) == 1)
			t = turn(fd, &fsb);
		else if (t == 0) {
			close(fd);
			continue;
		}
		if (t != 0 || (t = stillnamed(d, l, &fsb)) == -1)
			break;
		if (t == 1) {
			/*
			 * A umask that took the owner's bits would leave a
			 * leftover that no later run could write into.
			 */
			if (made) {
				if (fchmod(fd, 0600) == -1 ||
				    (wfd = fcntl(fd, F_DUPFD_CLOEXEC, 0)) == -1)
					break;
				holder = fd;
				return stream(wfd, "w");
			}
			/*
			 * A leftover that cannot be written is left as it
			 * is.  One with a second name loses only this one:
			 * a run killed inside a rename made of a link and
			 * an unlink leaves such a file, and refusing it
			 * would stop every run after it.
			 */
			if (!writable || unlinkat(d, l, 0) == -1)
				break;
		}
		close(fd);
	}
	close(fd);
	return NULL;
}

void
waitturn(const char *name)
{
	struct stat sb;
	const char *l;
	int d, fd;

	if ((d = dirof(name, &l)) == -1 ||
	    (fd = openat(d, l, O_RDONLY | how)) == -1)
		return;
	if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) &&
	    sb.st_uid == geteuid() && stillnamed(d, l, &sb) == 1)
		(void)turn(fd, &sb);
	close(fd);
}

int
samefile(FILE *f, const char *name)
{
	struct stat a, b;
	const char *l;
	int d;

	if (fstat(fileno(f), &a) == -1 || (d = dirof(name, &l)) == -1 ||
	    fstatat(d, l, &b, 0) == -1)
		return 0;
	return same(&a, &b);
}

static int
fold(int c)
{
	return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

/* Whether a and b are alike but for the case of the letters A to Z. */
static int
alikebutcase(const char *a, const char *b)
{
	for (; *a != '\0' && *b != '\0'; a++, b++)
		if (fold(*a) != fold(*b))
			return 0;
	return *a == *b;
}

/*
 * Whether the directory d lists entries spelt exactly a and b, each;
 * 0 also when it cannot be read.
 */
static int
bothlisted(int d, const char *a, const char *b)
{
	struct dirent *e;
	int seena = 0, seenb = 0, fd;
	DIR *dir;

	/* A descriptor of its own, since the listing moves its offset. */
	if ((fd = openat(d, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) == -1)
		return 0;
	if ((dir = fdopendir(fd)) == NULL) {
		close(fd);
		return 0;
	}
	while (!(seena && seenb) && (e = readdir(dir)) != NULL) {
		seena |= strcmp(e->d_name, a) == 0;
		seenb |= strcmp(e->d_name, b) == 0;
	}
	closedir(dir);
	return seena && seenb;
}

int
onefile(const char *a, const char *b)
{
	struct stat sa, sb, dsa, dsb;
	const char *la, *lb;
	int da, db;

	if ((da = dirof(a, &la)) == -1 || (db = dirof(b, &lb)) == -1 ||
	    !alikebutcase(la, lb) || fstatat(da, la, &sa, 0) == -1 ||
	    fstatat(db, lb, &sb, 0) == -1 || sa.st_dev != sb.st_dev)
		return 0;
	if (dirstat(da, &dsa) == -1 || dirstat(db, &dsb) == -1 ||
	    !same(&dsa, &dsb))
		return 0;
	return strcmp(la, lb) == 0 || !bothlisted(da, la, lb);
}

int
twonames(const char *a, const char *b)
{
	struct stat sa, sb, dsa, dsb;
	const char *la, *lb;
	int da, db;

	if ((da = dirof(a, &la)) == -1 || (db = dirof(b, &lb)) == -1 ||
	    fstatat(da, la, &sa, AT_SYMLINK_NOFOLLOW) == -1 ||
	    fstatat(db, lb, &sb, AT_SYMLINK_NOFOLLOW) == -1 ||
	    !S_ISREG(sa.st_mode) || !same(&sa, &sb) || sa.st_nlink < 2)
		return 0;
	/* One entry has one directory and one last part. */
	return dirstat(da, &dsa) == 0 && dirstat(db, &dsb) == 0 &&
	    (!same(&dsa, &dsb) || strcmp(la, lb) != 0) && !onefile(a, b);
}

/* The input's rights, for the stripped text once it has the input's name. */
static struct stat noted;

int
notemode(FILE *from)
{
	return fstat(fileno(from), &noted);
}

int
givemode(void)
{
	struct stat sb;

	if (holder == -1 || fstat(holder, &sb) == -1)
		return -1;
	/* Whoever may not give the file away keeps it, as sed -i does. */
	if ((sb.st_uid != noted.st_uid || sb.st_gid != noted.st_gid) &&
	    fchown(holder, noted.st_uid, noted.st_gid) == -1 &&
	    sb.st_gid != noted.st_gid)
		(void)fchown(holder, static_cast<uid_t>(-1), noted.st_gid);
	return fchmod(holder, noted.st_mode & 0777);
}

#ifdef VARDLE_HAVE_EXT4_RESERVE
enum { smallest = 4 << 20 };

void
reserve(FILE *to, FILE *from)
{
	struct statfs fs;
	struct stat sb;
	uint64_t unit, avail;

	/*
	 * Only ext4 has been seen to gain, and to free the room left over
	 * when the file is truncated to its own size; tmpfs, for one, sets
	 * room aside by clearing pages of memory, which only adds to the
	 * cost of filling them.  Giving the room back costs ext4 a few
	 * tenths of a millisecond, which only an input of some megabytes
	 * wins back.
	 */
	if (fstatfs(fileno(to), &fs) == -1 || fs.f_type != EXT4_SUPER_MAGIC ||
	    fstat(fileno(from), &sb) == -1 || sb.st_size < smallest)
		return;
	/*
	 * Room that the stripped text may leave unused is never taken from
	 * a disk short of it, where others would find it full: no more than
	 * half of what is free is set aside.
	 */
	unit =
	    static_cast<uint64_t>(fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize);
	avail = static_cast<uint64_t>(fs.f_bavail) * unit;
	if (static_cast<uint64_t>(sb.st_size) > avail / 2)
		return;
	/*
	 * Room is set aside past the end, so a failure, even one that has
	 * set part of it aside, leaves the file as long as it was.  Unlike
	 * posix_fallocate(3), fallocate(2) never falls back on writing
	 * zeros.
	 */
	(void)fallocate(fileno(to), FALLOC_FL_KEEP_SIZE, 0, sb.st_size);
}

void
unreserve(FILE *f)
{
	struct stat sb;

	/* Truncating to the same size frees the blocks past the end. */
	if (fstat(fileno(f), &sb) == 0)
		(void)ftruncate(fileno(f), sb.st_size);
}
#else
/* Room is set aside only where it was seen to pay: ext4 on Linux. */
void
reserve(FILE *, FILE *)
{
}

void
unreserve(FILE *)
{
}
#endif

int
removefile(const char *name)
{
	const char *l;
	int d;

	/* Unlike remove(3), unlinkat(2) without AT_REMOVEDIR refuses directories. */
	if ((d = dirof(name, &l)) == -1)
		return -1;
	return unlinkat(d, l, 0);
}

/*
 * Where the filesystem has neither a rename that refuses to replace
 * nor second names (exFAT through FUSE, shared folders of virtual
 * machines), the new name is looked at first.  Runs in one directory
 * take turns under the temporary file's lock, so only some other
 * program acting in the same instant could take the name between the
 * look and the rename.
 */
static int
renamefree(int df, const char *from, int dt, const char *to)
{
	struct stat sb;

	if (fstatat(dt, to, &sb, AT_SYMLINK_NOFOLLOW) == 0) {
		errno = EEXIST;
		return -1;
	}
	if (errno != ENOENT)
		return -1;
	return renameat(df, from, dt, to);
}

/*
 * Renames, failing with EEXIST when the new name exists; ENOSYS where
 * the system has no such rename.
 */
static int
exclusive(int df, const char *from, int dt, const char *to)
{
#if defined(VARDLE_HAVE_RENAMEAT2)
	return renameat2(df, from, dt, to, RENAME_NOREPLACE);
#elif defined(VARDLE_HAVE_RENAMEATX_NP)
	return renameatx_np(df, from, dt, to, RENAME_EXCL);
#else
	(void)df;
	(void)from;
	(void)dt;
	(void)to;
	errno = ENOSYS;
	return -1;
#endif
}

int
renamenew(const char *from, const char *to)
{
	const char *lf, *lt;
	int df, dt;

	if ((df = dirof(from, &lf)) == -1 || (dt = dirof(to, &lt)) == -1)
		return -1;
	if (exclusive(df, lf, dt, lt) == 0)
		return 0;
	if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP &&
	    errno != EOPNOTSUPP)
		return -1;

	/*
	 * The system, the kernel or the filesystem has no rename that
	 * refuses to replace (APFS and HFS+ do, an SMB volume says
	 * ENOTSUP).  link(2) also
	 * fails on an existing name, so the pair never replaces anything.
	 * FUSE filesystems refuse links with whatever errno their authors
	 * chose (rclone: EIO), and the look and rename refuses an existing
	 * name too.  If the old name will not go, the new one is taken
	 * back, so that a failed rename has changed nothing; an old name
	 * already gone has been moved.
	 */
	if (linkat(df, lf, dt, lt, 0) == -1)
		return errno == EEXIST ? -1 : renamefree(df, lf, dt, lt);
	if (unlinkat(df, lf, 0) == -1 && errno != ENOENT) {
		unlinkat(dt, lt, 0);
		return -1;
	}
	return 0;
}

int
keepas(const char *name, const char *to)
{
	const char *ln, *lt;
	int dn, dt;

	if ((dn = dirof(name, &ln)) == -1 || (dt = dirof(to, &lt)) == -1)
		return -1;
	if (linkat(dn, ln, dt, lt, 0) == 0)
		return 1;
	if (errno == EEXIST)
		return -1;
	return renamenew(name, to) == 0 ? 0 : -1;
}

int
replacefile(const char *from, const char *to)
{
	const char *lf, *lt;
	int df, dt;

	if ((df = dirof(from, &lf)) == -1 || (dt = dirof(to, &lt)) == -1)
		return -1;
	return renameat(df, lf, dt, lt);
}

void *
alignedalloc(size_t n, size_t align)
{
	return std::aligned_alloc(align, n);
}

void
alignedfree(void *p)
{
	std::free(p);
}
