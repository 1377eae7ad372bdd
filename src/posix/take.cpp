/*
 * The take step: the temporary file made, or a leftover waited for and
 * made afresh, and held by a lock until the run ends; and the wait of
 * a run that finds another between its renames.
 */
#include "platform.h"
#include "posix/posix.h"

#include <csignal>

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

/* A lock refused because another holds one. */
static int
busy(int e)
{
	return e == EAGAIN || e == EACCES || e == EINTR;
}

/*
 * Waits for the turn on the file open on fd, described by sb and owned
 * by this user: until no run holds it, and, where mine is 1, until this
 * process may remove it.  Returns 0 once the turn has come (or the
 * filesystem has no locks), 1 when another holds it and it is not to be
 * waited for, -1 on failure; nothing of the file is changed.
 *
 * A run holds its file by a write lock, which only those who may write
 * the file can take; a read lock waits for that alone.  So a file is
 * waited for only where no one but its owner may write it (a run keeps
 * its own 0600); one others may write is given up on after a few
 * seconds.  Runs that wait together take their read locks at once, then
 * each tries for the write lock that says it is alone, after a pause of
 * its own, so that one at a time looks and removes; a read lock that
 * outlasts the tries is no run's, and the turn comes all the same.
 */
static int
turn(int fd, const struct stat *sb, int mine)
{
	static unsigned seed;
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
			if (tries == turntries)
				return 1;
			usleep(1000);
			continue;
		}
		if (!mine || tries == turntries ||
		    lockfile(fd, F_WRLCK, 0) == 0 || nolocks(errno))
			return 0;
		if (!busy(errno))
			return -1;
		(void)lockfile(fd, F_UNLCK, 0);
		seed = seed * 1103515245 + 12345;
		usleep(200 + (seed >> 16) % 1800);
	}
}

/*
 * Removes last in directory d, once closed, while it still leads to a
 * file alike the one that sb describes, for a filesystem that removes
 * no open file.  Returns 0 once it is gone or leads elsewhere, -1 on
 * failure.
 */
static int
unlinkclosed(int d, const char *last, const struct stat *sb)
{
	struct stat nsb;
	int tries = 0;

	for (;;) {
		if (fstatat(d, last, &nsb, AT_SYMLINK_NOFOLLOW) == -1)
			return errno == ENOENT ? 0 : -1;
		if (!closedalike(sb, &nsb) || unlinkat(d, last, 0) == 0 ||
		    errno == ENOENT)
			return 0;
		if (!busyagain(errno, &tries))
			return -1;
	}
}

/*
 * Opens name in directory d as a temporary file for this process: a
 * file it creates, or a leftover that it then waits its turn on.  Sets
 * *made to say which, *writable whether the leftover may be taken over
 * (it is not read-only), and *rw whether it was opened for writing.
 * A name that does not exist when it is opened is tried again: the run
 * that held the file may have renamed it away in that instant, which
 * may fail even an O_CREAT open (madefound).
 */
static int
opentemp(int d, const char *name, int *made, int *writable, int *rw)
{
	int fd, tries;

	for (tries = 0; tries < vanishtries; tries++) {
		*made = 1;
		*writable = 1;
		*rw = 1;
		if ((fd = openat(d, name, O_RDWR | O_CREAT | O_EXCL | guarded,
			 0600)) != -1)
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
		fd = openlooked(d, name, O_RDWR | guarded);
		if (fd == -1 && errno != ENOENT && errno != ELOOP &&
		    errno != EISDIR && errno != EINVAL) {
			*writable = errno != EACCES;
			*rw = 0;
			fd = openlooked(d, name, O_RDONLY | guarded);
		}
		if (fd != -1 || errno != ENOENT)
			return fd;
	}
	return -1;
}

/* What became of one try at the temporary name. */
enum { held, again, refused };

/*
 * The turn on a file this run made: the lock, once the file still goes
 * by the name, and the file kept to this user alone.  A umask that took
 * the owner's bits would leave a leftover that no later run could write
 * into; an access list inherited from the directory's default would let
 * others in once the file gets the input's mode.
 */
static int
madeturn(int d, const char *last, int fd, const struct stat *sb)
{
	int n;

	if (lockwait(fd, F_WRLCK) != 0 ||
	    (n = stillnamed(d, last, fd, sb)) == -1)
		return refused;
	if (n == 0)
		return again;
	if ((fchmod(fd, 0600) == -1 && !nomodes(errno)) || dropacl(fd) == -1)
		return refused;
	return held;
}

/*
 * The turn on a leftover of this user's, open on *fd, which sb
 * describes (writable: not read-only; rw: opened for writing, which
 * some filesystems refuse for any file that exists, and which a write
 * lock needs): waited for while it still goes by the name, then removed,
 * so that the next try makes the file afresh.  A file's rights are
 * judged only while it is still the temporary file: the run that held
 * it may have given it its input's name, and then its input's rights.
 * A leftover that cannot be written is left as it is.  One with a
 * second name loses only this one: a run killed inside a rename made of
 * a link and an unlink leaves such a file, and refusing it would stop
 * every run after it.
 */
static int
leftoverturn(int d, const char *last, int *fd, const struct stat *sb,
    int writable, int rw)
{
	int n;

	if ((n = stillnamed(d, last, *fd, sb)) == -1)
		return refused;
	if (n == 0)
		return again;
	if (turn(*fd, sb, writable && rw) != 0 ||
	    (n = stillnamed(d, last, *fd, sb)) == -1)
		return refused;
	if (n == 0)
		return again;
	if (!writable)
		return refused;
	/* One that another waiting run removed first is simply gone. */
	if (unlinkat(d, last, 0) == 0 || errno == ENOENT)
		return again;
	/*
	 * Where no open file is removed (no openrenames), this run's
	 * descriptor too, it is let go of and removed while it is still the
	 * file whose turn came.
	 */
	if (errno != EBUSY)
		return refused;
	close(*fd);
	*fd = -1;
	return unlinkclosed(d, last, sb) == -1 ? refused : again;
}

FILE *
taketemp(struct run *r, const char *name)
{
	struct stat fsb;
	const char *l;
	int d, fd = -1, wfd, made, writable, rw, got, gone = 0, tries, e;

	if ((d = dirof(r, name, &l)) == -1)
		return NULL;
	/*
	 * The lock is only worth having on the file that still goes by the
	 * name: the run that held it last may have renamed it to its own
	 * input.  Only a file this run created is ever written: a leftover
	 * is removed once its turn has come and made afresh, so that
	 * nothing reaches a second name of it, even where the filesystem
	 * does not count names (no countedlinks).  Each
	 * try waits for one run at most; runs enough to use up the tries
	 * are no runs.
	 */
	for (tries = 0; tries < taketries; tries++) {
		if ((fd = opentemp(d, l, &made, &writable, &rw)) == -1)
			return NULL;
		if (fstat(fd, &fsb) == -1) {
			/*
			 * A run waiting for its turn may take the lock on a
			 * file just made before its maker does, and remove it
			 * as a leftover, and then even fstat(2) may fail on
			 * it (madefound).  It is made again.
			 */
			if (errno != ENOENT || ++gone == gonetries)
				break;
			close(fd);
			fd = -1;
			continue;
		}
		/*
		 * Another user's file is refused before any waiting: writing
		 * into it and giving it the input's name would give that user
		 * the input, and a lock held on it would hold up every run in
		 * the directory.
		 */
		if (!S_ISREG(fsb.st_mode) ||
		    (!made && fsb.st_uid != geteuid())) {
			errno = S_ISDIR(fsb.st_mode) ? EISDIR :
			    S_ISREG(fsb.st_mode)     ? EPERM :
						       EINVAL;
			break;
		}
		got = made ? madeturn(d, l, fd, &fsb) :
			     leftoverturn(d, l, &fd, &fsb, writable, rw);
		if (got == refused)
			break;
		if (got == held) {
			if ((wfd = fcntl(fd, F_DUPFD_CLOEXEC, 0)) == -1)
				break;
			if ((r->temp = stream(wfd, "w")) == NULL)
				break;
			r->holder = fd;
			r->heldname = name;
			return r->temp;
		}
		if (fd != -1)
			close(fd);
		fd = -1;
	}
	e = errno;
	if (fd != -1)
		close(fd);
	errno = e;
	return NULL;
}

void
waitturn(const struct run *r, const char *name)
{
	struct stat sb;
	const char *l;
	int d, fd;

	if ((d = dirof(r, name, &l)) == -1 ||
	    (fd = openlooked(d, l, O_RDONLY | guarded)) == -1)
		return;
	if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) &&
	    sb.st_uid == geteuid() && stillnamed(d, l, fd, &sb) == 1)
		(void)turn(fd, &sb, 0);
	close(fd);
}

int
closetemp(struct run *r, FILE *f)
{
	/*
	 * What the run wrote is its own to know: a FUSE filesystem may show
	 * the held file's size late (rclone, under load, says 0).
	 */
	if (fflush(f) == EOF || (r->heldlength = ftello(f)) == -1)
		return EOF;
#ifdef VARDLE_HAVE_OFD_LOCKS
	r->temp = NULL;
	return fclose(f);
#else
	/*
	 * The stream's descriptor is a second one of the held file, and
	 * closing it would end the process's lock: the stream is left open
	 * for endrun() to close.
	 */
	return ferror(f) ? EOF : 0;
#endif
}

void
emptytemp(const struct run *r)
{
	if (r->holder != -1)
		(void)ftruncate(r->holder, 0);
}

/*
 * The run whose file a signal empties: a handler has no other way to
 * reach it.  Set once the swap has begun, swapping says the held file is
 * no one's to empty any more.
 */
static const struct run *volatile caught;
static volatile sig_atomic_t swapping;

static void
onsignal(int sig)
{
	int e = errno;

	if (!swapping && caught != NULL)
		emptytemp(caught);
	signal(sig, SIG_DFL);
	errno = e;
	raise(sig);
}

void
catchsignals(const struct run *r)
{
	static const int sigs[] = { SIGINT, SIGTERM, SIGHUP };
	static int set;
	struct sigaction sa, old;

	/* The handlers stay from one run to the next: only whom they reach changes. */
	caught = r;
	if (set)
		return;
	set = 1;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = onsignal;
	sigemptyset(&sa.sa_mask);
	for (int sig : sigs)
		sigaddset(&sa.sa_mask, sig);
	for (int sig : sigs)
		if (sigaction(sig, nullptr, &old) == 0 &&
		    old.sa_handler != SIG_IGN)
			sigaction(sig, &sa, nullptr);
}

/* Lets the signals that a run catches wait (how SIG_BLOCK), or come. */
static void
letwait(int how)
{
	sigset_t set;

	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	sigaddset(&set, SIGHUP);
	sigprocmask(how, &set, nullptr);
}

void
holdsignals(void)
{
	letwait(SIG_BLOCK);
	swapping = 1;
}

void
endrun(struct run *r)
{
	int i;

	caught = NULL;
	if (r->temp != NULL)
		fclose(r->temp);
	if (r->holder != -1)
		close(r->holder);
	if (r->inputfd != -1)
		close(r->inputfd);
	for (i = 0; i < ndirs; i++) {
		if (r->dirnames[i] != NULL && r->dirfds[i] != -1)
			close(r->dirfds[i]);
		free(r->dirnames[i]);
	}
	free(r);
}

/*
 * The signals that waited for a swap come only once the run before has
 * ended and no handler can reach it: one then ends the process before
 * the next run begins, with nothing of its own left to empty.  After
 * the last run they wait on, and the status says what it did.
 */
int
runeach(int (*run)(const char *, int), char **argv, int first, int argc)
{
	int status = 0, r, i;

	for (i = first; i < argc; i++) {
		if (swapping) {
			letwait(SIG_UNBLOCK);
			swapping = 0;
		}
		if ((r = run(argv[i], 1)) > status)
			status = r;
	}
	return status;
}

int
oneofmany(void)
{
	return 0;
}
