#include "platform.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#ifdef F_GETPATH
#include <sys/param.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

/*
 * Beyond POSIX.1-2008, what the build found the system to have: a
 * rename that refuses to replace (renameat2 on Linux, renameatx_np on
 * macOS), and on Linux locks of the open file, links made by a
 * descriptor and the means to set room aside on ext4.  Each is used in
 * one place below.
 */
#if defined(VARDLE_HAVE_EXT4_RESERVE) || defined(VARDLE_HAVE_FUSE_MAGIC)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#ifdef VARDLE_HAVE_FUSE_MAGIC
#include <sys/sysmacros.h>
#endif
#ifdef VARDLE_HAVE_ACL_XATTR
#include <linux/xattr.h>
#include <sys/xattr.h>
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
 * one, each opened once, by opendirs(), and kept for the rest of the
 * run: the input's and the backup's.  One that could not be opened has
 * the descriptor -1 and the errno that said why.
 */
enum { ndirs = 4 };
static char *dirnames[ndirs];
static int dirfds[ndirs], direrrs[ndirs];

void
opendirs(const char *const names[], int n)
{
	const char *l;
	size_t k;
	int i, j;

	for (j = 0; j < n; j++) {
		l = lastpart(names[j]);
		if ((k = static_cast<size_t>(l - names[j])) == 0)
			continue;
		for (i = 0; i < ndirs && dirnames[i] != NULL; i++)
			if (strlen(dirnames[i]) == k &&
			    memcmp(dirnames[i], names[j], k) == 0)
				break;
		if (i == ndirs || dirnames[i] != NULL)
			continue;
		if ((dirnames[i] = static_cast<char *>(malloc(k + 1))) == NULL)
			return;
		memcpy(dirnames[i], names[j], k);
		dirnames[i][k] = '\0';
		dirfds[i] =
		    open(dirnames[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		direrrs[i] = errno;
	}
}

/*
 * Returns the descriptor of the directory that name lies in, AT_FDCWD
 * for the current one, and sets *last to the name within it; -1 when
 * that directory could not be opened.  A directory is never looked up
 * again by its path: that would follow a link that another user who can
 * write to its parent had swapped in for it since.
 */
static int
dirof(const char *name, const char **last)
{
	const char *l = lastpart(name);
	size_t n = static_cast<size_t>(l - name);
	int i;

	*last = l;
	if (n == 0)
		return AT_FDCWD;
	for (i = 0; i < ndirs && dirnames[i] != NULL; i++)
		if (strlen(dirnames[i]) == n &&
		    memcmp(dirnames[i], name, n) == 0) {
			errno = direrrs[i];
			return dirfds[i];
		}
	errno = EINVAL;
	return -1;
}

/*
 * The descriptor that holds the temporary file's lock, and its name.
 * It is closed only where the filesystem renames no open file: the
 * lock has to outlast the stream, which is closed before the renames,
 * and it goes with the process.  It also tells which file is the one
 * this run wrote, and gives the file its rights once the file has the
 * input's name.  writer is the stream's own descriptor.
 */
static int holder = -1, writer = -1;
static const char *heldname;

/* stat(2) of the directory dirof() gave. */
static int
dirstat(int d, struct stat *sb)
{
	return fstatat(d, ".", sb, 0);
}

#ifdef VARDLE_HAVE_FUSE_MAGIC
/*
 * Whether directory d lies on a FUSE mount that admits no one but this
 * user: mounted by this user, without allow_other, so the kernel lets
 * no other user's call reach it, whatever modes it shows.  The mount
 * is found in /proc/self/mountinfo by the device number; where that
 * cannot be read, the answer is no.
 */
static int
fusealone(int d)
{
	struct statfs fs;
	struct stat sb;
	char line[4096], want[32], *p, *opts;
	unsigned long uid;
	int alone = 0;
	FILE *mi;

	if (fstatfs(d, &fs) == -1 || fs.f_type != FUSE_SUPER_MAGIC ||
	    dirstat(d, &sb) == -1 ||
	    (mi = fopen("/proc/self/mountinfo", "re")) == NULL)
		return 0;
	snprintf(
	    want, sizeof want, " %u:%u ", major(sb.st_dev), minor(sb.st_dev));
	while (fgets(line, sizeof line, mi) != NULL) {
		/* The third field is the device; the options come last. */
		if ((p = strchr(line, ' ')) == NULL ||
		    strncmp(p + strcspn(p + 1, " ") + 1, want, strlen(want)) !=
			0 ||
		    (opts = strstr(line, " - ")) == NULL)
			continue;
		if ((p = strstr(opts, "user_id=")) != NULL &&
		    (p[-1] == ',' || p[-1] == ' ')) {
			uid = strtoul(p + 8, NULL, 10);
			alone = uid == geteuid() &&
			    strstr(opts, "allow_other") == NULL;
		}
		break;
	}
	fclose(mi);
	return alone;
}
#else
static int
fusealone(int)
{
	return 0;
}
#endif

/*
 * Whether the filesystem of the held file keeps no modes: the run made
 * the file 0600, and it shows others' bits all the same.  There no mode
 * keeps anyone the mount admits from the file, or from the input.
 */
static int
nomodeshere(void)
{
	struct stat sb;

	return holder != -1 && fstat(holder, &sb) == 0 &&
	    (sb.st_mode & 077) != 0;
}

/*
 * Whether no one but this user, or root, may rename or remove what this
 * user has in directory d: a directory of theirs or root's that neither
 * its group nor others may write (where it has an access list, the
 * group bits are its mask, which bounds every named entry), or a sticky
 * one, where no one else touches a name that is not theirs; or one on a
 * FUSE mount that no other user reaches.  Every weaker way a run has of
 * naming its file is taken only where this holds.
 */
static int
closedtoothers(int d)
{
	struct stat sb;

	if (fusealone(d) || nomodeshere())
		return 1;
	if (dirstat(d, &sb) == -1)
		return 0;
	return (sb.st_uid == geteuid() || sb.st_uid == 0) &&
	    ((sb.st_mode & 022) == 0 || (sb.st_mode & S_ISVTX) != 0);
}

/*
 * Whether last in directory d is a mount point: something mounted on a
 * name makes renames there fail with EBUSY, which must not pass for a
 * filesystem that renames no open file.
 */
static int
mountedon(int d, const char *last)
{
	struct stat sb, dsb;

	return fstatat(d, last, &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
	    dirstat(d, &dsb) == 0 && sb.st_dev != dsb.st_dev;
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

/*
 * A file opened while standard input, output or error is closed would
 * get its number, and every message meant for the user would be
 * written into it; /dev/null takes the place of each closed one.
 */
void
openstdio(void)
{
	int fd;

	for (fd = 0; fd < 3; fd++)
		if (fcntl(fd, F_GETFD) == -1 && errno == EBADF &&
		    open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
			_exit(1);
	/*
	 * A reader that went away makes the messages fail, not the run:
	 * the exit status tells what was done to the file.
	 */
	signal(SIGPIPE, SIG_IGN);
}

FILE *
openregular(const char *name)
{
	struct stat sb, osb;
	const char *l;
	int d, fd;

	/*
	 * The name is looked at before it is opened, so that a device is
	 * never opened only to be refused: opening a terminal or a tape
	 * may do things of its own.  A symbolic link is refused as it
	 * stands.  O_NONBLOCK keeps a FIFO put in its place from hanging
	 * the open, O_NOCTTY a terminal from becoming the run's own.
	 */
	if ((d = dirof(name, &l)) == -1 ||
	    fstatat(d, l, &sb, AT_SYMLINK_NOFOLLOW) == -1)
		return NULL;
	if (!S_ISREG(sb.st_mode)) {
		errno = S_ISLNK(sb.st_mode) ? ELOOP : EINVAL;
		return NULL;
	}
	if ((fd = openat(d, l,
		 O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC)) ==
	    -1)
		return NULL;
	if (fstat(fd, &osb) == -1 || !S_ISREG(osb.st_mode)) {
		close(fd);
		return NULL;
	}
	return stream(fd, "r");
}

/*
 * The input, for isnoted(), and its rights, for givemode(); and a
 * descriptor of it, from notemode() to keepas(), so that a copy of it
 * is made from the file that was read, never from whatever its name
 * leads to by then.
 */
static struct stat noted;
static int inputfd = -1;

/*
 * Access lists.  On Linux a file's list is the attribute
 * system.posix_acl_access, whose bytes mean the same to every file of
 * one filesystem: the input's is noted as it is and given as it is, so
 * that the stripped file grants exactly what the input granted, and a
 * file this run makes drops the list it inherits from its directory's
 * default before anything is written to it.  Elsewhere lists are not
 * carried (macOS and the BSDs: see SECURITY.md).
 */
#ifdef VARDLE_HAVE_ACL_XATTR
static char acl[1 << 16];
static size_t aclsize;

/*
 * Notes the list of the file open on fd; 0, or -1 when it has one too
 * large to note.  A filesystem that cannot answer (FUSE filesystems say
 * EIO or ENOSYS for attributes they do not keep) has no list to give.
 */
static int
noteacl(int fd)
{
	ssize_t n = fgetxattr(fd, XATTR_NAME_POSIX_ACL_ACCESS, acl, sizeof acl);

	aclsize = n > 0 ? static_cast<size_t>(n) : 0;
	return n < 0 && errno == ERANGE ? -1 : 0;
}

/*
 * Takes away the list of the file open on fd, where it has one that
 * can be seen; -1 when one is there and stays.
 */
static int
dropacl(int fd)
{
	if (fgetxattr(fd, XATTR_NAME_POSIX_ACL_ACCESS, NULL, 0) < 0)
		return 0;
	return fremovexattr(fd, XATTR_NAME_POSIX_ACL_ACCESS) == 0 ||
		errno == ENODATA ?
	    0 :
	    -1;
}

/* Gives the file open on fd the input's list, if it had one; 0 or -1. */
static int
giveacl(int fd)
{
	if (aclsize == 0)
		return 0;
	return fsetxattr(fd, XATTR_NAME_POSIX_ACL_ACCESS, acl, aclsize, 0);
}
#else
static int
noteacl(int)
{
	return 0;
}

static int
dropacl(int)
{
	return 0;
}

static int
giveacl(int)
{
	return 0;
}
#endif

static int
same(const struct stat *a, const struct stat *b)
{
	return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

/*
 * Whether a and b, taken a moment apart, describe one regular file:
 * also its size and time of change (to the second), as a filesystem may
 * hand the number of a file to another (rclone numbers a file by the
 * path it was made under, and gives it to whatever is made there next).
 * Only for files that nothing writes to in between.
 */
static int
alike(const struct stat *a, const struct stat *b)
{
	return same(a, b) && a->st_size == b->st_size &&
	    a->st_mtime == b->st_mtime;
}

/*
 * Whether a and b describe one file to the nanosecond of its times:
 * for files that nothing writes to in between.
 */
static int
exactly(const struct stat *a, const struct stat *b)
{
#ifdef VARDLE_HAVE_STAT_TIM
	return alike(a, b) && a->st_mtim.tv_nsec == b->st_mtim.tv_nsec &&
	    a->st_ctim.tv_sec == b->st_ctim.tv_sec &&
	    a->st_ctim.tv_nsec == b->st_ctim.tv_nsec;
#else
	return alike(a, b) && a->st_ctime == b->st_ctime;
#endif
}

/*
 * What chmod(2) says where the filesystem keeps no modes to change
 * (gvfs: EOPNOTSUPP; fusefat: ENOSYS): there are none to protect.
 */
static int
nomodes(int e)
{
	return e == EOPNOTSUPP || e == ENOTSUP || e == ENOSYS;
}

/* macOS says ENOTSUP for a volume without locks (SMB), Linux EOPNOTSUPP. */
static int
nolocks(int e)
{
	return e == ENOLCK || e == EOPNOTSUPP || e == ENOTSUP || e == EINVAL;
}

/*
 * Locks the whole file open on fd for reading (F_RDLCK) or writing
 * (F_WRLCK), waiting for it when wait is 1.  A write lock needs fd open
 * for writing, so that no one who may only read the file can hold one;
 * flock(2) locks would do for anyone who can open it.  On Linux the
 * lock is the open file's, and goes only when its last descriptor is
 * closed; elsewhere it is the process's, and goes when any descriptor
 * of the file is closed.
 */
static int
lockfile(int fd, short type, int wait)
{
	struct flock fl;

	memset(&fl, 0, sizeof fl);
	fl.l_type = type;
	fl.l_whence = SEEK_SET;
#ifdef VARDLE_HAVE_OFD_LOCKS
	return fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
#else
	return fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl);
#endif
}

/*
 * Waits for the lock of the given type on fd.  Returns 0 once it is
 * held, or when the filesystem has no locks to give; -1 on any other
 * failure.
 */
static int
lockwait(int fd, short type)
{
	while (lockfile(fd, type, 1) == -1)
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

/* Writable by group or others. */
static const mode_t othersmaywrite = 022;

/* A lock refused because another holds one. */
static int
busy(int e)
{
	return e == EAGAIN || e == EACCES || e == EINTR;
}

/*
 * Waits for the turn on the file open on fd, described by sb and owned
 * by this user: until no run holds it, and, where mine is 1, until this
 * process may remove it.  A run holds its file with a write lock, and a
 * read lock waits for that and for nothing else: no one's read lock
 * holds this run up, and only those who may write the file can hold a
 * write lock.  It is waited for only where its mode lets no one but its
 * owner write it, so that no one but this user (or root) can be the
 * holder: a run makes its file 0600 and keeps it so while it goes by
 * the temporary name.  One that others may write is none that a run
 * holds for its work, and is given up on after a few seconds of tries.
 *
 * Runs that wait together all get their read locks at once; each then
 * tries for the write lock that tells it it is alone, letting go and
 * trying again after a pause of its own, so that one at a time looks
 * and removes.  A read lock that stays that long is no run's, and the
 * file is then taken all the same.  Nothing of the file is changed.
 * Returns 0 once the turn has come (or the filesystem has no locks), 1
 * when another holds the file and it is not to be waited for, -1 on
 * failure.
 */
static int
turn(int fd, const struct stat *sb, int mine)
{
	static unsigned seed;
	const int limit = 2000;
	int tries;

	if (seed == 0)
		seed = static_cast<unsigned>(getpid());
	for (tries = 0;; tries++) {
		if ((sb->st_mode & othersmaywrite) == 0) {
			if (lockwait(fd, F_RDLCK) == -1)
				return -1;
		} else if (lockfile(fd, F_RDLCK, 0) == -1) {
			if (nolocks(errno))
				return 0;
			if (!busy(errno))
				return -1;
			if (tries == limit)
				return 1;
			usleep(1000);
			continue;
		}
		if (!mine || tries == limit || lockfile(fd, F_WRLCK, 0) == 0 ||
		    nolocks(errno))
			return 0;
		if (!busy(errno))
			return -1;
		(void)lockfile(fd, F_UNLCK, 0);
		seed = seed * 1103515245 + 12345;
		usleep(200 + (seed >> 16) % 1800);
	}
}

/*
 * The path the kernel knows the open file fd by, in buf of size n
 * (macOS: F_GETPATH; Linux: /proc/self/fd).  Returns 0, or -1 where it
 * cannot be told.
 */
static int
fdpath(int fd, char *buf, size_t n)
{
#ifdef F_GETPATH
	if (n < MAXPATHLEN)
		return -1;
	return fcntl(fd, F_GETPATH, buf) == -1 ? -1 : 0;
#else
	char link[64];
	ssize_t k;

	snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	if ((k = readlink(link, buf, n - 1)) == -1 ||
	    static_cast<size_t>(k) >= n - 1)
		return -1;
	buf[k] = '\0';
	return 0;
#endif
}

/*
 * Whether the kernel knows the open file fd by the name last in
 * directory d: it follows every rename made through it, so a file that
 * another run renamed away is known by its new name even where the
 * filesystem gives its number to whatever is made under the old one
 * (rclone numbers files by their paths).  Returns 1 or 0, -1 where it
 * cannot be told, and -2 where the kernel has dropped the name the file
 * was known by: the file went, or a FUSE filesystem dropped the name of
 * its own accord (gvfs) and the file is still there.  Only for names looked at before this run renames its file:
 * rclone has the kernel forget the name a rename gave.
 */
static int
namedby(int fd, int d, const char *last)
{
	static const char deleted[] = " (deleted)";
	static char file[4096], dir[4096];
	size_t k;

	if (fdpath(fd, file, sizeof file) == -1 ||
	    (d == AT_FDCWD ? getcwd(dir, sizeof dir) == NULL :
			     fdpath(d, dir, sizeof dir) == -1))
		return -1;
	k = strlen(file);
	if (k >= sizeof deleted - 1 &&
	    strcmp(file + k - (sizeof deleted - 1), deleted) == 0)
		return -2;
	k = strlen(dir);
	if (k > 0 && dir[k - 1] == '/')
		k--;
	return strncmp(file, dir, k) == 0 && file[k] == '/' &&
	    strcmp(file + k + 1, last) == 0;
}

/*
 * Whether the name last in directory d still leads to the file open on
 * fd, which sb describes: the same number, and the name the kernel
 * knows it by where it can tell.  Where the kernel dropped that name,
 * a file that went and a new one of its number differ in their size
 * or times to the nanosecond, and a file still there does not.  -1
 * when it cannot be told.
 */
static int
stillnamed(int d, const char *last, int fd, const struct stat *sb)
{
	struct stat nsb, fsb;
	int n;

	if (fstatat(d, last, &nsb, AT_SYMLINK_NOFOLLOW) == -1)
		return errno == ENOENT ? 0 : -1;
	if (!same(&nsb, sb) || (n = namedby(fd, d, last)) == 0)
		return 0;
	if (n != -2)
		return 1;
	return fstat(fd, &fsb) == 0 && exactly(&fsb, &nsb);
}

/*
 * Whether b, looked at after the file that a described was closed, may
 * still be that file, on a filesystem that renames or removes no open
 * file.  Neither its time nor its number is kept across the close there:
 * Samba stamps the time of a write at the close, which a client shows
 * under one name sooner than under another, and smbnetfs, as FUSE
 * filesystems without numbers of their own do, numbers a file afresh
 * once the kernel has forgotten it, which it may as soon as no one holds
 * it.  What is left is its size on that filesystem.  That is enough
 * where it is used: no other user reaches a mount of one's own, and
 * only a run of this user that took the file for a leftover could have
 * put another under its name in that instant, one it has only begun to
 * write; runs at once are not for such a filesystem.
 */
static int
closedalike(const struct stat *a, const struct stat *b)
{
	return S_ISREG(b->st_mode) && a->st_dev == b->st_dev &&
	    a->st_size == b->st_size;
}

/*
 * How many times, a hundredth of a second apart, a name is renamed or
 * removed again where the filesystem said EBUSY for a file just closed:
 * smbnetfs lets go of it on the server a moment after the close.
 */
static const int busytries = 100;

#ifdef VARDLE_HAVE_LINK_BY_FD
/* How many fresh names are drawn for the link beside the input. */
static const int namedraws = 100;
#endif

/*
 * Removes last in directory d, once closed, while it still leads to a
 * file alike the one that sb describes, for a filesystem that removes
 * no open file.  Returns 0 once it is gone or leads elsewhere, -1 on
 * failure.
 */
static int
unlinkfree(int d, const char *last, const struct stat *sb)
{
	struct stat nsb;
	int i;

	for (i = 0; i < busytries; i++) {
		if (fstatat(d, last, &nsb, AT_SYMLINK_NOFOLLOW) == -1)
			return errno == ENOENT ? 0 : -1;
		if (!closedalike(sb, &nsb) || unlinkat(d, last, 0) == 0 ||
		    errno == ENOENT)
			return 0;
		if (errno != EBUSY)
			return -1;
		usleep(10000);
	}
	return -1;
}

/*
 * Opens name in directory d as a temporary file for this process: a
 * file it creates, or a leftover that it then waits its turn on.  Sets
 * *made to say which, *writable whether the leftover may be taken over
 * (it is not read-only), and *rw whether it was opened for writing.  A name that does not exist when it is opened is
 * tried again: the run that held the file may have renamed it away in
 * that instant, and gocryptfs, for one, then fails even an O_CREAT open
 * with ENOENT.
 */
static int
opentemp(int d, const char *name, int *made, int *writable, int *rw)
{
	int fd, tries;

	for (tries = 0; tries < 1000; tries++) {
		*made = 1;
		*writable = 1;
		*rw = 1;
		if ((fd = openat(
			 d, name, O_RDWR | O_CREAT | O_EXCL | how, 0600)) != -1)
			return fd;
		if (errno == ENOENT)
			continue;
		if (errno != EEXIST)
			return -1;
		/*
		 * A leftover may be read-only; a run holding it is waited for
		 * all the same.  Some filesystems open no existing file for
		 * writing (gvfs's NFS: EOPNOTSUPP), and one there is taken over
		 * all the same, as it is only removed.
		 */
		*made = 0;
		fd = openat(d, name, O_RDWR | how);
		if (fd == -1 && errno != ENOENT) {
			*writable = errno != EACCES;
			*rw = 0;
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
	int d, fd = -1, wfd, made, writable, rw, t, gone = 0, tries;

	if ((d = dirof(name, &l)) == -1)
		return NULL;
	/*
	 * The lock is only worth having on the file that still goes by the
	 * name: the run that held it last may have renamed it to its own
	 * input.  Only a file this run created is ever written: a leftover
	 * is removed once its turn has come and made afresh, so that
	 * nothing reaches a second name of it, even where the filesystem
	 * does not count names (sshfs says 1 for a file with two).  Each
	 * try waits for one run at most; runs enough to use up the tries
	 * are no runs.
	 */
	for (tries = 0; tries < 100000; tries++) {
		if ((fd = opentemp(d, l, &made, &writable, &rw)) == -1)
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
			fd = -1;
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
			t = lockwait(fd, F_WRLCK);
		else if ((t = stillnamed(d, l, fd, &fsb)) == 1)
			t = turn(fd, &fsb, writable && rw);
		else if (t == 0) {
			close(fd);
			fd = -1;
			continue;
		}
		if (t != 0 || (t = stillnamed(d, l, fd, &fsb)) == -1)
			break;
		if (t == 1) {
			/*
			 * A umask that took the owner's bits would leave a
			 * leftover that no later run could write into.
			 */
			if (made) {
				if ((fchmod(fd, 0600) == -1 &&
					!nomodes(errno)) ||
				    dropacl(fd) == -1 ||
				    (wfd = fcntl(fd, F_DUPFD_CLOEXEC, 0)) == -1)
					break;
				holder = fd;
				writer = wfd;
				heldname = name;
				return stream(wfd, "w");
			}
			/*
			 * A leftover that cannot be written is left as it
			 * is.  One with a second name loses only this one:
			 * a run killed inside a rename made of a link and
			 * an unlink leaves such a file, and refusing it
			 * would stop every run after it.
			 */
			if (!writable)
				break;
			if (unlinkat(d, l, 0) == -1 && errno != ENOENT) {
				/*
				 * SMB removes no file that is open, this
				 * run's descriptor of it too.  Let go, it
				 * is removed while it is still the file
				 * whose turn came.  One that another
				 * waiting run removed first is simply gone.
				 */
				if (errno != EBUSY)
					break;
				close(fd);
				fd = -1;
				if (unlinkfree(d, l, &fsb) == -1)
					break;
				continue;
			}
		}
		close(fd);
		fd = -1;
	}
	if (fd != -1)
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
	    sb.st_uid == geteuid() && stillnamed(d, l, fd, &sb) == 1)
		(void)turn(fd, &sb, 0);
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
	return alike(&a, &b);
}

/*
 * Whether last in directory d is a directory entry of the held file.
 * A FUSE filesystem may give its attributes anew between the two looks
 * (rclone, under load), so one that has the held file's number but not
 * its size or time is looked at once more.
 */
static int
isheldat(int d, const char *last)
{
	struct stat sb, nsb;
	int tries;

	for (tries = 0; tries < 2; tries++) {
		if (holder == -1 || fstat(holder, &sb) == -1 ||
		    fstatat(d, last, &nsb, AT_SYMLINK_NOFOLLOW) == -1 ||
		    !same(&sb, &nsb) || namedby(holder, d, last) == 0)
			return 0;
		if (alike(&sb, &nsb))
			return 1;
	}
	return 0;
}

int
isheld(const char *name)
{
	const char *l;
	int d;

	return (d = dirof(name, &l)) != -1 && isheldat(d, l);
}

int
isnoted(const char *name)
{
	struct stat sb;
	const char *l;
	int d;

	if ((d = dirof(name, &l)) == -1 || fstatat(d, l, &sb, 0) == -1)
		return 0;
	return alike(&sb, &noted);
}

int
closetemp(FILE *f)
{
#ifdef VARDLE_HAVE_OFD_LOCKS
	writer = -1;
	return fclose(f);
#else
	/*
	 * The stream's descriptor is a second one of the held file, and
	 * closing it would end the process's lock: the stream is left open
	 * for the process to close as it ends.
	 */
	return fflush(f) == EOF || ferror(f) ? EOF : 0;
#endif
}

void
emptytemp(void)
{
	if (holder != -1)
		(void)ftruncate(holder, 0);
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

int
notemode(FILE *from)
{
	if (fstat(fileno(from), &noted) == -1 || noteacl(fileno(from)) == -1)
		return -1;
	if (inputfd != -1)
		close(inputfd);
	inputfd = fcntl(fileno(from), F_DUPFD_CLOEXEC, 0);
	return inputfd == -1 ? -1 : 0;
}

int
givemode(void)
{
	struct stat sb;
	mode_t mode = noted.st_mode & 0777;

	if (holder == -1 || fstat(holder, &sb) == -1)
		return -1;
	/* Whoever may not give the file away keeps it, as sed -i does. */
	if ((sb.st_uid != noted.st_uid || sb.st_gid != noted.st_gid) &&
	    fchown(holder, noted.st_uid, noted.st_gid) == -1 &&
	    sb.st_gid != noted.st_gid)
		(void)fchown(holder, static_cast<uid_t>(-1), noted.st_gid);
	/*
	 * A group that could not be given leaves the file in one that had
	 * no say over the input, the user's own or a setgid directory's:
	 * its members get nothing, and everyone else, who may be of the
	 * input's group, only what both that group and others had.
	 */
	if (fstat(holder, &sb) == -1)
		return -1;
	if (sb.st_gid != noted.st_gid)
		mode = (mode & 0700) | (mode & (mode >> 3) & 07);
	if (fchmod(holder, mode) == -1 && !nomodes(errno))
		return -1;
	/*
	 * The bits alone would give the group what the list's mask
	 * allows, more than its own entry may: a list that cannot be
	 * given leaves the file as it was while it was written.
	 */
	if (sb.st_gid == noted.st_gid && giveacl(holder) == -1) {
		(void)fchmod(holder, 0600);
		return -1;
	}
	return 0;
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

static int
renamenewat(int df, const char *lf, int dt, const char *lt)
{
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

/*
 * Gives the held file a name in directory d by its descriptor, not by
 * any name it has: through /proc where there is one, else, for root,
 * by AT_EMPTY_PATH.  The name is the temporary name with a suffix
 * that no one can know beforehand, made again while one is taken, so
 * that no one can block it and send the run on a weaker way.  Returns
 * 0 with the name in last (of size n), or -1 where neither way to link
 * is had or the filesystem refuses the link.
 */
static int
linkheld(int d, const char *temp, char *last, size_t n)
{
#ifdef VARDLE_HAVE_LINK_BY_FD
	static const char digits[] = "0123456789abcdefghijklmnopqrstuv";
	unsigned char r[8];
	char path[64];
	int tries;

	snprintf(path, sizeof path, "/proc/self/fd/%d", holder);
	for (tries = 0; tries < namedraws; tries++) {
		if (getentropy(r, sizeof r) == -1)
			return -1;
		snprintf(last, n, "%s.%c%c%c%c%c%c%c%c", temp,
		    digits[r[0] & 31], digits[r[1] & 31], digits[r[2] & 31],
		    digits[r[3] & 31], digits[r[4] & 31], digits[r[5] & 31],
		    digits[r[6] & 31], digits[r[7] & 31]);
		if (linkat(AT_FDCWD, path, d, last, AT_SYMLINK_FOLLOW) == 0 ||
		    (errno != EEXIST &&
			linkat(holder, "", d, last, AT_EMPTY_PATH) == 0))
			return 0;
		if (errno != EEXIST)
			return -1;
	}
#else
	(void)d;
	(void)temp;
	(void)last;
	(void)n;
#endif
	return -1;
}

/*
 * Whether last in directory d is plainly not the held file: another
 * device or size, not a regular file, or no such name.  Filesystems
 * that number a file anew when it is renamed (rclone) agree on those;
 * under load rclone's times do not.
 */
static int
notheldat(int d, const char *last)
{
	struct stat a, b;

	if (holder == -1 || fstat(holder, &a) == -1 ||
	    fstatat(d, last, &b, AT_SYMLINK_NOFOLLOW) == -1)
		return 1;
	return a.st_dev != b.st_dev || a.st_size != b.st_size ||
	    !S_ISREG(b.st_mode);
}

/* How much of each end of the file sametext() compares. */
enum { endbytes = 4096 };

/*
 * Whether last in directory d holds what the held file holds, as far
 * as its first and last few pages tell: all of a small file, and of a
 * large one the ends, where two files of one size differ if any two
 * texts do.  Yes where either cannot be read: the look is for a file
 * of another run, whose text differs where both can be read.
 */
static int
sametext(int d, const char *last)
{
	static unsigned char a[endbytes], b[endbytes];
	struct stat sa, sb;
	off_t at[2];
	size_t n;
	int fd, i, r = 1;

	if (holder == -1 || fstat(holder, &sa) == -1 ||
	    (fd = openat(d, last, O_RDONLY | how)) == -1)
		return 1;
	if (fstat(fd, &sb) == -1 || sb.st_size != sa.st_size) {
		r = sb.st_size != sa.st_size ? 0 : 1;
		close(fd);
		return r;
	}
	n = sa.st_size < static_cast<off_t>(endbytes) ?
	    static_cast<size_t>(sa.st_size) :
	    static_cast<size_t>(endbytes);
	at[0] = 0;
	at[1] = sa.st_size - static_cast<off_t>(n);
	/*
	 * Only two ends read in full tell: some FUSE filesystems (cryfs)
	 * lose track of an open file moved to another directory.
	 */
	for (i = 0; i < 2 && r; i++)
		r = pread(holder, a, n, at[i]) != static_cast<ssize_t>(n) ||
		    pread(fd, b, n, at[i]) != static_cast<ssize_t>(n) ||
		    memcmp(a, b, n) == 0;
	close(fd);
	return r;
}

/*
 * Renames last in directory df to lt in dt for a filesystem that
 * renames no file that is open (SMB through libsmbclient, which says
 * EBUSY): the held file is let go of, renamed only while the name still
 * leads to it, then held again by its new name, where it is looked for
 * by what it was.  Letting go ends the turn an instant early: a run
 * that waited may take the file for a leftover, but it removes none
 * that it holds open there either, and one that removes it first makes
 * the rename fail.  Returns as renameat(2) does.
 */
static int
renamefree(int df, const char *lf, int dt, const char *lt, int replace)
{
	struct stat sb, nsb;
	int fd, i, r;

	if (fstat(holder, &sb) == -1)
		return -1;
	if (writer != -1)
		close(writer);
	close(holder);
	writer = holder = -1;
	for (i = 0;; i++) {
		if (fstatat(df, lf, &nsb, AT_SYMLINK_NOFOLLOW) == -1 ||
		    !closedalike(&sb, &nsb)) {
			errno = ENOENT;
			return -1;
		}
		r = replace ? renameat(df, lf, dt, lt) :
			      renamenewat(df, lf, dt, lt);
		if (r == 0)
			break;
		if (errno != EBUSY || i == busytries)
			return -1;
		usleep(10000);
	}
	/* The server may still hold the file for the rename a moment after. */
	for (i = 0; (fd = openat(dt, lt, O_RDONLY | how)) == -1; i++)
		if (errno != EBUSY || i == busytries)
			return 0;
		else
			usleep(10000);
	if (fstat(fd, &nsb) == 0 && closedalike(&sb, &nsb))
		holder = fd;
	else
		close(fd);
	return 0;
}

int
puttemp(const char *temp, const char *to, int replace)
{
	char beside[256];
	const char *lf, *lt;
	int df, dt, r;

	if (holder == -1 || (df = dirof(temp, &lf)) == -1 ||
	    (dt = dirof(to, &lt)) == -1)
		return -1;
	/*
	 * Beside to, under a fresh name, the held file gets a name that
	 * nothing but its descriptor chose; that name then takes to's
	 * place.
	 */
	if (dt != df && strlen(lf) + 10 < sizeof beside &&
	    linkheld(dt, lf, beside, sizeof beside) == 0) {
		r = replace ? renameat(dt, beside, dt, lt) :
			      renamenewat(dt, beside, dt, lt);
		if (r == -1) {
			unlinkat(dt, beside, 0);
			return -1;
		}
		return 0;
	}
	/*
	 * The temporary name itself is renamed only where no one else
	 * may put another file under it between the look and the rename:
	 * in to's own directory whoever could do that could as well put
	 * it under to, and elsewhere the current directory must be closed
	 * to others.
	 */
	if (dt != df && !closedtoothers(df)) {
		errno = EACCES;
		return -1;
	}
	if (!isheldat(df, lf))
		return -1;
	r = replace ? renameat(df, lf, dt, lt) : renamenewat(df, lf, dt, lt);
	/*
	 * EBUSY says either that this filesystem renames no open file or
	 * that something is mounted on a name.  The held file is let go of
	 * only for the first, and only where no one else may rename in
	 * either directory while it is not held.
	 */
	if (r == -1 && errno == EBUSY && !mountedon(df, lf) &&
	    !mountedon(dt, lt) && closedtoothers(df) && closedtoothers(dt))
		r = renamefree(df, lf, dt, lt, replace);
	if (r == -1)
		return -1;
	/*
	 * Where a filesystem hands one number to two files, another run
	 * may have put its own file under the temporary name for all the
	 * looks before; the rename has then moved a file of another size
	 * or other text.  Once the file is not held, only another
	 * directory is looked at.
	 */
	if (dt != df || holder != -1)
		return notheldat(dt, lt) || !sametext(dt, lt) ? -2 : 0;
	return 0;
}

/*
 * Whether e, the errno of a failed link(2), may be the file's own or
 * the name's, or one that any rename there would meet too; only other
 * answers may mean that the filesystem has no links.
 */
static int
linkerror(int e)
{
	switch (e) {
	case EEXIST:
	case EMLINK:
	case EXDEV:
	case ENOENT:
	case ENOTDIR:
	case EACCES:
	case ENOSPC:
	case EDQUOT:
	case EROFS:
	case ELOOP:
	case ENAMETOOLONG:
	case ENOMEM:
	case EINTR:
		return 1;
	}
	return 0;
}

/*
 * Whether the filesystem of directory dt has no hard links at all,
 * asked once link(2) of the input to last in dt failed with e.  FUSE
 * filesystems refuse links with whatever errno their authors chose
 * (rclone: EIO), and EPERM says both "no links here" and "not this
 * file" (Linux's fs.protected_hardlinks), so the filesystem is asked
 * with the held temporary file, this user's with one name, which any
 * filesystem that has links can link; tried under the free name last,
 * and taken back where it works.  An answer that may be the file's own
 * tells nothing, nor does a temporary file that went from its name.
 */
static int
nolinks(int e, int dt, const char *last)
{
	struct stat sb, nsb;
	const char *l;
	int d;

	if (linkerror(e) || heldname == NULL || fstat(holder, &sb) == -1 ||
	    (d = dirof(heldname, &l)) == -1 ||
	    stillnamed(d, l, holder, &sb) != 1)
		return 0;
	if (linkat(d, l, dt, last, 0) == 0) {
		if (fstatat(dt, last, &nsb, AT_SYMLINK_NOFOLLOW) == 0 &&
		    same(&nsb, &sb))
			unlinkat(dt, last, 0);
		return 0;
	}
	return !linkerror(errno) && stillnamed(d, l, holder, &sb) == 1;
}

/*
 * Copies the input that notemode() noted, from the descriptor noted
 * then, to the new name lt in directory dt, with the input's
 * permission bits and access list where the filesystem keeps them.
 * What was made is removed again on any failure.
 */
static int
copyto(int dt, const char *lt)
{
	static char buf[1 << 16];
	ssize_t n, w, k;
	off_t at = 0;
	int out;

	if (inputfd == -1 ||
	    (out = openat(dt, lt, O_WRONLY | O_CREAT | O_EXCL | how, 0600)) ==
		-1)
		return -1;
	/*
	 * The bits go on before the text: davfs2 answers a change of mode
	 * to a file written through a descriptor still open with the size
	 * the server knows, none, and for a second after the copy reads
	 * as empty.  The list the directory's default gave it goes first.
	 */
	if (dropacl(out) == -1 ||
	    (fchmod(out, noted.st_mode & 0777) == -1 && !nomodes(errno)) ||
	    giveacl(out) == -1)
		goto fail;
	while ((n = pread(inputfd, buf, sizeof buf, at)) != 0) {
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1)
			goto fail;
		at += n;
		for (w = 0; w < n; w += k)
			if ((k = write(out, buf + w,
				 static_cast<size_t>(n - w))) == -1) {
				if (errno != EINTR)
					goto fail;
				k = 0;
			}
	}
	k = close(out);
	out = -1;
	if (k == -1)
		goto fail;
	return 0;
fail:
	if (out != -1)
		close(out);
	unlinkat(dt, lt, 0);
	return -1;
}

/* How many directories up from a backup's the input's is looked for. */
static const int updepth = 64;

/*
 * Whether directory d lies inside the directory that sb describes:
 * then no one reaches d without passing through that one.
 */
static int
inside(int d, const struct stat *sb)
{
	struct stat up, last;
	int fd, next, i, r = 0;

	if ((fd = openat(d, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) == -1)
		return 0;
	for (i = 0; i < updepth && fstat(fd, &last) == 0; i++) {
		if ((next = openat(
			 fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) == -1)
			break;
		close(fd);
		fd = next;
		if (fstat(fd, &up) == -1 || same(&up, &last))
			break;
		if (same(&up, sb)) {
			r = 1;
			break;
		}
	}
	close(fd);
	return r;
}

/*
 * Whether a backup in directory dt, away from the input's directory
 * dn, would be open to someone whom dn kept from the input: dn lets
 * others, or its group, not pass, where dt lets them, and dt does not
 * lie inside dn.  Only the two directories are judged, not those above
 * them: a path that a closed directory higher up already guards is
 * judged by its last directory alone.
 */
static int
widens(int dn, int dt)
{
	struct stat a, b;

	if (dirstat(dn, &a) == -1 || dirstat(dt, &b) == -1)
		return 1;
	if (same(&a, &b) || (a.st_mode & S_IXOTH) != 0)
		return 0;
	if ((b.st_mode & S_IXOTH) == 0 &&
	    ((b.st_mode & S_IXGRP) == 0 ||
		((a.st_mode & S_IXGRP) != 0 && a.st_gid == b.st_gid)))
		return 0;
	return !inside(dt, &a);
}

int
keepas(const char *name, const char *to)
{
	const char *ln, *lt;
	int dn, dt, r = -1;

	if ((dn = dirof(name, &ln)) == -1 || (dt = dirof(to, &lt)) == -1)
		goto done;
	/*
	 * The backup is the input's text with its rights: where its name
	 * leads out of a directory that kept others from the input, into
	 * one that lets them pass, it is not made.
	 */
	if (widens(dn, dt)) {
		errno = EACCES;
		goto done;
	}
	if (linkat(dn, ln, dt, lt, 0) == 0) {
		r = 1;
		goto done;
	}
	/*
	 * Renaming the input away would leave its name free until the
	 * stripped text took it, for anyone who may make names there: a
	 * copy keeps the backup instead, at the cost of writing the text
	 * once more.
	 */
	if (nolinks(errno, dt, lt) && copyto(dt, lt) == 0)
		r = 1;
done:
	/* Some filesystems rename no file that is open, nor over one. */
	if (inputfd != -1) {
		close(inputfd);
		inputfd = -1;
	}
	return r;
}

void
droptemp(const char *temp)
{
	const char *l;
	int d;

	if ((d = dirof(temp, &l)) != -1 && isheldat(d, l))
		unlinkat(d, l, 0);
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
