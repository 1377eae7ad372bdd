/*
 * What the POSIX files share: the held temporary file, the input as it
 * was read, the directories of the run, and the one set of rules by
 * which a run tells one file from another.  look.cpp opens and looks
 * (the open and look steps, and identity), take.cpp takes the temporary
 * file and waits its turn (take), swap.cpp keeps, puts and gives (keep,
 * put, give).  Nothing outside src/posix includes this.
 *
 * Beyond POSIX.1-2008 each file takes what the build found the system
 * to have (VARDLE_HAVE_...), never by the system's name; where a
 * filesystem lacks a trait, a comment names the trait (openrenames,
 * closedkept, noreuse, ...) and doc/filesystems.md says why, once.
 */
#ifndef VARDLE_POSIX_H
#define VARDLE_POSIX_H

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

/*
 * What a run knows of its one file, made fresh for it by newrun() and
 * passed to each step; a step that only reads it takes it const.
 *
 *   dirnames  the directories of the input and the backup, each opened
 *   dirfds    once (look.cpp), with the errno that opening met; the
 *   direrrs   current directory is AT_FDCWD and not among them.
 *   holder    the descriptor that holds the temporary file's lock
 *             (take.cpp), closed only where the filesystem renames no
 *             open file (swap.cpp): the lock has to outlast the stream,
 *             which is closed before the renames, and goes with
 *             endrun().  It tells which file this run wrote, and gives
 *             the file its rights once it has the input's name.
 *   temp      the held file's stream, on a descriptor of its own, until
 *             closetemp() closes it (Linux) or endrun() does.
 *   heldname  the name the file was taken by.
 *   heldlength  how much the run wrote, as closetemp() found it; -1 before.
 *   heldsum   the held file's keyed digest, where summed is 1.
 *   noted     the input as it was read, for isnoted() and its rights;
 *   acl       its access list, aclsize bytes;
 *   inputfd   a descriptor of it from noterights() to keepas(), so that
 *             a copy of it is made from the file that was read.
 */
enum { ndirs = 2 };
struct run {
	char *dirnames[ndirs];
	int dirfds[ndirs], direrrs[ndirs];
	int holder;
	FILE *temp;
	const char *heldname;
	off_t heldlength;
	uint64_t heldsum;
	int summed;
	struct stat noted;
	int inputfd;
	size_t aclsize;
	char acl[1 << 16];
};

/* Writable by group or others. */
static const mode_t othersmaywrite = 022;

/*
 * Added to every open of a name another may have planted something
 * under: O_NOFOLLOW keeps a symbolic link from being followed,
 * O_NONBLOCK a FIFO without a reader from hanging.
 */
static const int guarded = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

/*
 * Every bound on trying again, in one place.  Each says how many tries
 * a run makes before it gives up on something that should have settled.
 */
enum {
	/* a hundredth of a second apart, by busyagain() */
	busytries = 100,
	/* calls answered EINTR, by interrupted() */
	intrtries = 100,
	/* fresh names for the link beside the input, while one is taken */
	namedraws = 100,
	/* opens of a temporary name that vanished as it was opened */
	vanishtries = 1000,
	/* leftovers taken in turn: each waits for one run at most */
	taketries = 100000,
	/* files made again that a FUSE filesystem lost track of at once */
	gonetries = 1000,
	/* a millisecond or so apart, for a lone turn on a leftover that
	   others may write, or held by a read lock that is no run's */
	turntries = 2000,
	/* looks at a name whose attributes a FUSE daemon gave anew */
	looktries = 2,
	/* counts of names, a millisecond or so apart, while a name dropped
	   of an open file may live on */
	droptries = 300,
	/* directories up from a backup's, looking for the input's */
	updepth = 64,
};

/*
 * Directories.  dirof() gives the descriptor of the directory a name of
 * this run lies in (AT_FDCWD for the current one) and the last part of
 * the name, or -1 with the errno that opening it met; dirstat() is
 * stat(2) of such a directory.
 */
int dirof(const struct run *r, const char *name, const char **last);
int dirstat(int d, struct stat *sb);

/*
 * Opens last in directory d with flags where it is a regular file, so
 * that a device, FIFO or link under the name is never opened, also one
 * swapped in as it is opened (Linux; elsewhere one swapped in then is
 * opened without waiting and refused); -1 with errno otherwise (ELOOP,
 * EISDIR, EINVAL as openregular() says).  readregular() opens for
 * reading.
 */
int openlooked(int d, const char *last, int flags);
int readregular(int d, const char *last);

/* Lets a descriptor opened without waiting block again, and gives it a stream. */
FILE *stream(int fd, const char *mode);

/*
 * Which file is which.  Each rule is named by what it compares, and
 * says what it assumes of the filesystem:
 *
 *   same         device and inode: a number belongs to one file at a time.
 *   alike        same, size and modification time to the second: a number
 *                is handed on (rclone) only to a file of another size or
 *                second; for files nothing writes to in between.
 *   nanoalike    alike, and both times to the nanosecond: for a file the
 *                kernel dropped the name of, against a new one of its number.
 *   closedalike  a regular file of the same device and size: across a close
 *                where neither number nor time survives (no closedkept).
 *   stillnamed   same, and the kernel knows the descriptor by that very
 *                name: renames are made through this kernel.
 *   isheldat     the run's held file, by alike and the kernel's name.
 *
 * After the final rename, landed() (swap.cpp) takes the file by its number
 * only where the kernel knows it by that name, else by its whole text.
 */
int same(const struct stat *a, const struct stat *b);
int alike(const struct stat *a, const struct stat *b);
int nanoalike(const struct stat *a, const struct stat *b);
int closedalike(const struct stat *a, const struct stat *b);
int stillnamed(int d, const char *last, int fd, const struct stat *sb);
/*
 * Whether the kernel knows descriptor fd by last in directory d: 1, 0,
 * -2 where it says the file it knew by a name is gone from it, -1 where
 * it cannot say.
 */
int namedby(int fd, int d, const char *last);
int isheldat(const struct run *r, int d, const char *last);

/*
 * Who else may act.  closedtoothers(): no one but this user or root may
 * rename or remove this user's names in directory d; every weaker way
 * of a run is taken only there.  mountedon(): something is mounted on
 * the name.  nomodes(): what chmod(2) says where there are no modes.
 */
int closedtoothers(const struct run *r, int d);
int mountedon(int d, const char *last);
int nomodes(int e);

/*
 * Whether a call that just failed with e is to be tried again, the
 * *tries'th time: after EBUSY for a file just let go of, which a server
 * may hold a moment longer (no openrenames), busytries times a
 * hundredth of a second apart.  Sleeps before it says 1.
 */
int busyagain(int e, int *tries);

/*
 * Whether a call that just failed with e is to be made again, the
 * *tries'th time: after EINTR, which a FUSE daemon may answer with no
 * signal behind it (no plainanswers), up to intrtries times.  A signal
 * this run catches ends the run, so an EINTR never hides one.
 */
int interrupted(int e, int *tries);

/* pread(2), made again as interrupted() says. */
ssize_t readat(int fd, void *buf, size_t n, off_t at);

/* Takes away the access list the file open on fd has; -1 when it stays. */
int dropacl(int fd);

#endif
