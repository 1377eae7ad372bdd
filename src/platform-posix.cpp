#include "platform.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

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

int
dostext(void)
{
	return 0;
}

FILE *
openregular(const char *name)
{
	struct stat sb;
	int fd;

	/* O_NONBLOCK keeps a FIFO without a writer from hanging the open. */
	if ((fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC)) == -1)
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
 * renames, and it goes with the process.
 */
static int holder = -1;

static int
same(const struct stat *a, const struct stat *b)
{
	return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

/*
 * Waits for the exclusive lock on fd.  Returns 0 once it is held, or
 * when the filesystem has no locks to give; -1 on any other failure.
 */
static int
lockwait(int fd)
{
	while (flock(fd, LOCK_EX) == -1)
		if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL)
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

/*
 * Opens name as a temporary file for this process: a file it creates,
 * or a leftover that it then waits its turn on.  Sets *made to say
 * which, and *writable whether the leftover could be opened for
 * writing.  A name that does not exist when it is opened is tried
 * again: the run that held the file may have renamed it away in that
 * instant, and gocryptfs, for one, then fails even an O_CREAT open with
 * ENOENT.
 */
static int
opentemp(const char *name, int *made, int *writable)
{
	int fd, tries;

	for (tries = 0; tries < 1000; tries++) {
		*made = 1;
		*writable = 1;
		if ((fd = open(name, O_RDWR | O_CREAT | O_EXCL | how, 0666)) !=
		    -1)
			return fd;
		if (errno == ENOENT)
			continue;
		if (errno != EEXIST)
			return -1;
		/*
		 * A run holding the file may have given it the read-only mode
		 * of its input; it is waited for all the same.
		 */
		*made = 0;
		fd = open(name, O_RDWR | how);
		if (fd == -1 && errno == EACCES) {
			*writable = 0;
			fd = open(name, O_RDONLY | how);
		}
		if (fd != -1 || errno != ENOENT)
			return fd;
	}
	return -1;
}

FILE *
taketemp(const char *name)
{
	struct stat fsb, nsb;
	int fd, wfd, made, writable;

	/*
	 * The lock is only worth having on the file that still goes by the
	 * name: the run that held it last may have renamed it to its own
	 * input.  Only a file this run created is ever written: a leftover
	 * is removed once its turn has come and made afresh, so that
	 * nothing reaches a second name of it, even where the filesystem
	 * does not count names (sshfs says 1 for a file with two).
	 */
	for (;;) {
		if ((fd = opentemp(name, &made, &writable)) == -1)
			return NULL;
		/*
		 * Another user's file is refused before any waiting: writing
		 * into it and giving it the input's name would give that user
		 * the input, and a lock held on it would hold up every run in
		 * the directory.
		 */
		if (fstat(fd, &fsb) == -1 || !S_ISREG(fsb.st_mode) ||
		    (!made && fsb.st_uid != geteuid()) || lockwait(fd) == -1)
			break;
		if (lstat(name, &nsb) == -1) {
			if (errno != ENOENT)
				break;
		} else if (same(&nsb, &fsb)) {
			if (made) {
				if ((wfd = fcntl(fd, F_DUPFD_CLOEXEC, 0)) == -1)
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
			if (!writable || unlink(name) == -1)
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
	int fd;

	if ((fd = open(name, O_RDONLY | how)) == -1)
		return;
	if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) &&
	    sb.st_uid == geteuid())
		(void)lockwait(fd);
	close(fd);
}

int
samefile(FILE *f, const char *name)
{
	struct stat a, b;

	if (fstat(fileno(f), &a) == -1 || stat(name, &b) == -1)
		return 0;
	return same(&a, &b);
}

/* Where the last part of name begins. */
static const char *
lastpart(const char *name)
{
	const char *p = strrchr(name, '/');

	return p != NULL ? p + 1 : name;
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
 * Returns the directory part of name in storage of its own, "." where
 * it has none, or NULL when there is no memory for it.
 */
static char *
dirpart(const char *name)
{
	const char *p = lastpart(name);
	size_t n = static_cast<size_t>(p - name);
	char *d;

	if (n == 0)
		return strdup(".");
	if ((d = static_cast<char *>(malloc(n + 1))) != NULL) {
		memcpy(d, name, n);
		d[n] = '\0';
	}
	return d;
}

/*
 * Whether the directory dir lists entries spelt exactly a and b, each;
 * 0 also when it cannot be read.
 */
static int
bothlisted(const char *dir, const char *a, const char *b)
{
	struct dirent *e;
	int seena = 0, seenb = 0;
	DIR *d;

	if ((d = opendir(dir)) == NULL)
		return 0;
	while (!(seena && seenb) && (e = readdir(d)) != NULL) {
		seena |= strcmp(e->d_name, a) == 0;
		seenb |= strcmp(e->d_name, b) == 0;
	}
	closedir(d);
	return seena && seenb;
}

int
onefile(const char *a, const char *b)
{
	const char *la = lastpart(a), *lb = lastpart(b);
	struct stat sa, sb, dsa, dsb;
	char *da, *db;
	int one;

	if (!alikebutcase(la, lb) || stat(a, &sa) == -1 || stat(b, &sb) == -1 ||
	    sa.st_dev != sb.st_dev)
		return 0;
	da = dirpart(a);
	db = dirpart(b);
	/* With no memory to tell them apart, they are taken for one. */
	if (da == NULL || db == NULL)
		one = 1;
	else if (stat(da, &dsa) == -1 || stat(db, &dsb) == -1 ||
	    !same(&dsa, &dsb))
		one = 0;
	else
		one = strcmp(la, lb) == 0 || !bothlisted(da, la, lb);
	free(da);
	free(db);
	return one;
}

int
twonames(const char *a, const char *b)
{
	struct stat sa, sb, dsa, dsb;
	char *da, *db;
	int two;

	if (lstat(a, &sa) == -1 || lstat(b, &sb) == -1 ||
	    !S_ISREG(sa.st_mode) || !same(&sa, &sb) || sa.st_nlink < 2)
		return 0;
	da = dirpart(a);
	db = dirpart(b);
	/* One entry has one directory and one last part. */
	two = da != NULL && db != NULL && stat(da, &dsa) == 0 &&
	    stat(db, &dsb) == 0 &&
	    (!same(&dsa, &dsb) || strcmp(lastpart(a), lastpart(b)) != 0) &&
	    !onefile(a, b);
	free(da);
	free(db);
	return two;
}

int
copymode(FILE *from, FILE *to)
{
	struct stat sb;

	if (fstat(fileno(from), &sb) == -1)
		return -1;
	return fchmod(fileno(to), sb.st_mode & 0777);
}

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

int
removefile(const char *name)
{
	/* Unlike remove(3), unlink(2) refuses directories. */
	return unlink(name);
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
renamefree(const char *from, const char *to)
{
	struct stat sb;

	if (lstat(to, &sb) == 0) {
		errno = EEXIST;
		return -1;
	}
	if (errno != ENOENT)
		return -1;
	return rename(from, to);
}

int
renamenew(const char *from, const char *to)
{
	if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
		return 0;
	if (errno != EINVAL && errno != ENOSYS)
		return -1;

	/*
	 * The filesystem or kernel knows no RENAME_NOREPLACE.  link(2) also
	 * fails on an existing name, so the pair never replaces anything.
	 * If the old name will not go, the new one is taken back, so that a
	 * failed rename has changed nothing.
	 */
	if (link(from, to) == -1) {
		if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)
			return -1;
		return renamefree(from, to);
	}
	if (unlink(from) == -1) {
		unlink(to);
		return -1;
	}
	return 0;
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
