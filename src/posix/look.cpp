/*
 * The open and look steps of a run, and identity: the directories a
 * run uses, opened once; the input looked at and opened; and the rules
 * by which a name is told to lead, or not, to a file the run holds
 * (posix.h lists them).
 */
#include "platform.h"
#include "posix/posix.h"

#include <dirent.h>
#include <signal.h>
#ifdef F_GETPATH
#include <sys/param.h>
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
 * one, each opened once and kept for the rest of the run: the input's
 * and the backup's.  One that could not be opened has the descriptor -1
 * and the errno that said why.
 */
struct run *
newrun(const char *const names[], int n)
{
	struct run *r;
	const char *l;
	size_t k;
	int i, j;

	if ((r = static_cast<struct run *>(calloc(1, sizeof *r))) == NULL)
		return NULL;
	r->holder = r->inputfd = -1;
	r->heldlength = -1;
	for (j = 0; j < n; j++) {
		l = lastpart(names[j]);
		if ((k = static_cast<size_t>(l - names[j])) == 0)
			continue;
		for (i = 0; i < ndirs && r->dirnames[i] != NULL; i++)
			if (strlen(r->dirnames[i]) == k &&
			    memcmp(r->dirnames[i], names[j], k) == 0)
				break;
		if (i == ndirs || r->dirnames[i] != NULL)
			continue;
		if ((r->dirnames[i] = static_cast<char *>(malloc(k + 1))) ==
		    NULL) {
			r->dirfds[i] = -1;
			r->direrrs[i] = ENOMEM;
			continue;
		}
		memcpy(r->dirnames[i], names[j], k);
		r->dirnames[i][k] = '\0';
		r->dirfds[i] =
		    open(r->dirnames[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		r->direrrs[i] = errno;
	}
	return r;
}

/*
 * Returns the descriptor of the directory that name lies in, AT_FDCWD
 * for the current one, and sets *last to the name within it; -1 when
 * that directory could not be opened.  A directory is never looked up
 * again by its path: that would follow a link that another user who can
 * write to its parent had swapped in for it since.
 */
int
dirof(const struct run *r, const char *name, const char **last)
{
	const char *l = lastpart(name);
	size_t n = static_cast<size_t>(l - name);
	int i;

	*last = l;
	if (n == 0)
		return AT_FDCWD;
	for (i = 0; i < ndirs && r->dirnames[i] != NULL; i++)
		if (strlen(r->dirnames[i]) == n &&
		    memcmp(r->dirnames[i], name, n) == 0) {
			errno = r->direrrs[i];
			return r->dirfds[i];
		}
	errno = EINVAL;
	return -1;
}

/* stat(2) of the directory dirof() gave. */
int
dirstat(int d, struct stat *sb)
{
	return fstatat(d, ".", sb, 0);
}

/*
 * Whether the filesystem of the held file keeps no modes: the run made
 * the file 0600, and it shows others' bits all the same.  There no mode
 * keeps anyone the mount admits from the file, or from the input.
 */
static int
nomodeshere(const struct run *r)
{
	struct stat sb;

	return r->holder != -1 && fstat(r->holder, &sb) == 0 &&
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
int
closedtoothers(const struct run *r, int d)
{
	struct stat sb;

	if (nomodeshere(r))
		return 1;
	if (dirstat(d, &sb) == -1)
		return 0;
	return (sb.st_uid == geteuid() || sb.st_uid == 0) &&
	    ((sb.st_mode & othersmaywrite) == 0 || (sb.st_mode & S_ISVTX) != 0);
}

/*
 * Whether last in directory d is a mount point: something mounted on a
 * name makes renames there fail with EBUSY, which must not pass for a
 * filesystem that renames no open file.
 */
int
mountedon(int d, const char *last)
{
	struct stat sb, dsb;

	return fstatat(d, last, &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
	    dirstat(d, &dsb) == 0 && sb.st_dev != dsb.st_dev;
}

int
busyagain(int e, int *tries)
{
	if (e != EBUSY || ++*tries > busytries)
		return 0;
	usleep(10000);
	return 1;
}

int
interrupted(int e, int *tries)
{
	return e == EINTR && ++*tries <= intrtries;
}

ssize_t
readat(int fd, void *buf, size_t n, off_t at)
{
	ssize_t k;
	int tries = 0;

	while ((k = pread(fd, buf, n, at)) == -1 && interrupted(errno, &tries))
		continue;
	return k;
}

/* Lets a descriptor opened without waiting block again, and gives it a stream. */
FILE *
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

/* errno for what a look found under a name that is not a regular file. */
static int
notregular(mode_t m)
{
	return S_ISLNK(m) ? ELOOP : S_ISDIR(m) ? EISDIR : EINVAL;
}

#ifdef VARDLE_HAVE_O_PATH
/*
 * -1, with ENOENT for a file that went as it was looked at or opened,
 * also where the filesystem says ESTALE for it (madefound).
 */
static int
gone(void)
{
	if (errno == ESTALE)
		errno = ENOENT;
	return -1;
}
#endif

#ifdef VARDLE_HAVE_O_PATH
/*
 * Opens last in d with flags through a descriptor of the name's own
 * file, not opened for any I/O, that is looked at first: the file it is,
 * and no other that a rename puts under the name meanwhile, is then
 * opened through /proc.  As openlooked() returns, or -2 where /proc
 * cannot open it (not mounted), for the look and open of openlooked().
 */
static int
openthrough(int d, const char *last, int flags)
{
	struct stat sb;
	char self[64];
	int p, fd, e;

	if ((p = openat(d, last, O_PATH | O_NOFOLLOW | O_CLOEXEC)) == -1)
		return gone();
	if (fstat(p, &sb) == -1) {
		/* A file gone as it is looked at says so (madefound). */
		e = errno;
		close(p);
		errno = e;
		return gone();
	}
	if (!S_ISREG(sb.st_mode)) {
		close(p);
		errno = notregular(sb.st_mode);
		return -1;
	}
	snprintf(self, sizeof self, "/proc/self/fd/%d", p);
	fd = open(self, (flags & ~O_NOFOLLOW) | O_NOCTTY | O_CLOEXEC);
	e = errno;
	close(p);
	if (fd == -1 && (e == ENOENT || e == ESTALE))
		return -2;
	errno = e;
	return fd;
}
#endif

int
openlooked(int d, const char *last, int flags)
{
	struct stat sb;
	int fd;

#ifdef VARDLE_HAVE_O_PATH
	if ((fd = openthrough(d, last, flags)) != -2)
		return fd;
#endif
	/*
	 * The name is looked at before it is opened, so that a device is
	 * never opened only to be refused: opening a terminal or a tape
	 * may do things of its own.  O_NONBLOCK keeps a FIFO put in its
	 * place in between from hanging the open, O_NOCTTY a terminal from
	 * becoming the run's own.
	 */
	if (fstatat(d, last, &sb, AT_SYMLINK_NOFOLLOW) == -1)
		return -1;
	if (!S_ISREG(sb.st_mode)) {
		errno = notregular(sb.st_mode);
		return -1;
	}
	if ((fd = openat(d, last, flags | O_NOCTTY | guarded)) == -1)
		return -1;
	if (fstat(fd, &sb) == -1) {
		int e = errno;
		close(fd);
		errno = e;
		return -1;
	}
	if (!S_ISREG(sb.st_mode)) {
		close(fd);
		errno = EINVAL;
		return -1;
	}
	return fd;
}

int
readregular(int d, const char *last)
{
	return openlooked(d, last, O_RDONLY);
}

FILE *
openregular(const struct run *r, const char *name)
{
	const char *l;
	int d, fd;

	if ((d = dirof(r, name, &l)) == -1 || (fd = readregular(d, l)) == -1)
		return NULL;
	return stream(fd, "r");
}

int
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
int
alike(const struct stat *a, const struct stat *b)
{
	return same(a, b) && a->st_size == b->st_size &&
	    a->st_mtime == b->st_mtime;
}

/*
 * Whether a and b describe one file to the nanosecond of its times:
 * for files that nothing writes to in between.
 */
int
nanoalike(const struct stat *a, const struct stat *b)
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
int
nomodes(int e)
{
	return e == EOPNOTSUPP || e == ENOTSUP || e == ENOSYS;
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
 * (no noreuse).  Returns 1 or 0, -1 where it cannot be told, and -2
 * where the kernel has dropped the name the file was known by: the file
 * went, or the filesystem dropped it and the file is still there.  Only
 * for names looked at before this run renames its file (kernelnames).
 */
int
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
int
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
	return fstat(fd, &fsb) == 0 && nanoalike(&fsb, &nsb);
}

/*
 * Whether b, looked at after the file that a described was closed, may
 * still be that file where neither number nor time outlasts a close
 * (no closedkept, doc/filesystems.md): its size on that filesystem.
 * Enough where it is used, on a mount of one's own no other user
 * reaches, one run at a time.
 */
int
closedalike(const struct stat *a, const struct stat *b)
{
	return S_ISREG(b->st_mode) && a->st_dev == b->st_dev &&
	    a->st_size == b->st_size;
}

int
leadsto(const struct run *r, FILE *f, const char *name)
{
	struct stat a, b;
	const char *l;
	int d;

	if (fstat(fileno(f), &a) == -1 || (d = dirof(r, name, &l)) == -1 ||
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
int
isheldat(const struct run *r, int d, const char *last)
{
	struct stat sb, nsb;
	int tries;

	for (tries = 0; tries < looktries; tries++) {
		if (r->holder == -1 || fstat(r->holder, &sb) == -1 ||
		    fstatat(d, last, &nsb, AT_SYMLINK_NOFOLLOW) == -1 ||
		    !same(&sb, &nsb) || namedby(r->holder, d, last) == 0)
			return 0;
		if (alike(&sb, &nsb))
			return 1;
	}
	return 0;
}

int
isnoted(const struct run *r, const char *name)
{
	struct stat sb;
	const char *l;
	int d;

	if ((d = dirof(r, name, &l)) == -1 || fstatat(d, l, &sb, 0) == -1)
		return 0;
	return alike(&sb, &r->noted);
}

/* Whether a and b are alike but for the case of the letters A to Z. */
static int
alikebutcase(const char *a, const char *b)
{
	for (; *a != '\0' && *b != '\0'; a++, b++)
		if (lower(*a) != lower(*b))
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
foldedtogether(const struct run *r, const char *a, const char *b)
{
	struct stat sa, sb, dsa, dsb;
	const char *la, *lb;
	int da, db;

	if ((da = dirof(r, a, &la)) == -1 || (db = dirof(r, b, &lb)) == -1 ||
	    !alikebutcase(la, lb) || fstatat(da, la, &sa, 0) == -1 ||
	    fstatat(db, lb, &sb, 0) == -1 || sa.st_dev != sb.st_dev)
		return 0;
	if (dirstat(da, &dsa) == -1 || dirstat(db, &dsb) == -1 ||
	    !same(&dsa, &dsb))
		return 0;
	return strcmp(la, lb) == 0 || !bothlisted(da, la, lb);
}

int
secondname(const struct run *r, const char *a, const char *b)
{
	struct stat sa, sb, dsa, dsb;
	const char *la, *lb;
	int da, db;

	if ((da = dirof(r, a, &la)) == -1 || (db = dirof(r, b, &lb)) == -1 ||
	    fstatat(da, la, &sa, AT_SYMLINK_NOFOLLOW) == -1 ||
	    fstatat(db, lb, &sb, AT_SYMLINK_NOFOLLOW) == -1 ||
	    !S_ISREG(sa.st_mode) || !same(&sa, &sb) || sa.st_nlink < 2)
		return 0;
	/* One entry has one directory and one last part. */
	return dirstat(da, &dsa) == 0 && dirstat(db, &dsb) == 0 &&
	    (!same(&dsa, &dsb) || strcmp(la, lb) != 0) &&
	    !foldedtogether(r, a, b);
}
