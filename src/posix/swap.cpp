/*
 * The keep, put and give steps: the input kept under its backup name,
 * the held file given the input's name by the strongest way the system
 * and the directories allow, and the input's rights given to it.
 */
#include "platform.h"
#include "posix/posix.h"

#include <cstdint>
#include <ctime>

#if defined(VARDLE_HAVE_EXT4_RESERVE)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#ifdef VARDLE_HAVE_ACL_XATTR
#include <linux/xattr.h>
#include <sys/xattr.h>
#endif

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
/*
 * Notes the list of the file open on fd; 0, or -1 when it has one too
 * large to note.  A filesystem that cannot answer (FUSE filesystems say
 * EIO or ENOSYS for attributes they do not keep) has no list to give.
 */
static int
noteacl(struct run *r, int fd)
{
	ssize_t n =
	    fgetxattr(fd, XATTR_NAME_POSIX_ACL_ACCESS, r->acl, sizeof r->acl);

	r->aclsize = n > 0 ? static_cast<size_t>(n) : 0;
	return n < 0 && errno == ERANGE ? -1 : 0;
}

/*
 * Takes away the list of the file open on fd, where it has one that
 * can be seen; -1 when one is there and stays.
 */
int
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
giveacl(const struct run *r, int fd)
{
	if (r->aclsize == 0)
		return 0;
	return fsetxattr(
	    fd, XATTR_NAME_POSIX_ACL_ACCESS, r->acl, r->aclsize, 0);
}
#else
static int
noteacl(struct run *, int)
{
	return 0;
}

int
dropacl(int)
{
	return 0;
}

static int
giveacl(const struct run *, int)
{
	return 0;
}
#endif

int
noterights(struct run *r, FILE *from)
{
	if (fstat(fileno(from), &r->noted) == -1 ||
	    noteacl(r, fileno(from)) == -1)
		return -1;
	if (r->inputfd != -1)
		close(r->inputfd);
	r->inputfd = fcntl(fileno(from), F_DUPFD_CLOEXEC, 0);
	return r->inputfd == -1 ? -1 : 0;
}

/*
 * Gives the held file the noted rights; with linked, not where it has
 * a second name (see giverights()).
 */
static int
grant(const struct run *r, int linked)
{
	const struct stat *in = &r->noted;
	struct stat sb;
	mode_t mode = in->st_mode & 0777;
	int h = r->holder;

	if (h == -1 || fstat(h, &sb) == -1)
		return -1;
	/* Whoever may not give the file away keeps it, as sed -i does. */
	if ((sb.st_uid != in->st_uid || sb.st_gid != in->st_gid) &&
	    fchown(h, in->st_uid, in->st_gid) == -1 && sb.st_gid != in->st_gid)
		(void)fchown(h, static_cast<uid_t>(-1), in->st_gid);
	if (fstat(h, &sb) == -1)
		return -1;
	/*
	 * Every name of the run's own is gone by now: a second one is
	 * someone else's link, made while the file was 0600, and the
	 * input's rights would reach them through it, past the input's
	 * directory.  The file stays as it was written.  (FUSE may show
	 * a count from before the drop, and is not asked.)
	 */
	if (linked && sb.st_nlink > 1) {
		errno = EMLINK;
		return -1;
	}
	/*
	 * A group that could not be given leaves the file in one that had
	 * no say over the input, the user's own or a setgid directory's:
	 * its members get nothing, and everyone else, who may be of the
	 * input's group, only what both that group and others had.  The
	 * input's list goes on before the bits, since bits alone would
	 * give the owning group what the list's mask allows; the list sets
	 * the bits the input has, so rights only ever narrow.
	 */
	if (sb.st_gid != in->st_gid)
		mode = (mode & 0700) | (mode & (mode >> 3) & 07);
	else if (giveacl(r, h) == -1)
		return -1;
	if (fchmod(h, mode) == -1 && !nomodes(errno))
		return -1;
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
removefile(const struct run *r, const char *name)
{
	const char *l;
	int d;

	/* Unlike remove(3), unlinkat(2) without AT_REMOVEDIR refuses directories. */
	if ((d = dirof(r, name, &l)) == -1)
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
renamelooked(int df, const char *from, int dt, const char *to)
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
		return errno == EEXIST ? -1 : renamelooked(df, lf, dt, lt);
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
linkheld(const struct run *r, int d, const char *temp, char *last, size_t n)
{
#ifdef VARDLE_HAVE_LINK_BY_FD
	static const char digits[] = "0123456789abcdefghijklmnopqrstuv";
	unsigned char draw[8];
	char path[64];
	int tries;

	snprintf(path, sizeof path, "/proc/self/fd/%d", r->holder);
	for (tries = 0; tries < namedraws; tries++) {
		if (getentropy(draw, sizeof draw) == -1)
			return -1;
		snprintf(last, n, "%s.%c%c%c%c%c%c%c%c", temp,
		    digits[draw[0] & 31], digits[draw[1] & 31],
		    digits[draw[2] & 31], digits[draw[3] & 31],
		    digits[draw[4] & 31], digits[draw[5] & 31],
		    digits[draw[6] & 31], digits[draw[7] & 31]);
		if (linkat(AT_FDCWD, path, d, last, AT_SYMLINK_FOLLOW) == 0 ||
		    (errno != EEXIST &&
			linkat(r->holder, "", d, last, AT_EMPTY_PATH) == 0))
			return 0;
		if (errno != EEXIST)
			return -1;
	}
#else
	(void)r;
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
notheldat(const struct run *r, int d, const char *last)
{
	struct stat a, b;

	if (r->holder == -1 || fstat(r->holder, &a) == -1 ||
	    fstatat(d, last, &b, AT_SYMLINK_NOFOLLOW) == -1)
		return 1;
	return !closedalike(&a, &b);
}

/*
 * Puts what the kernel holds of the file open on fd on the storage:
 * for a directory, its entries.  A filesystem that
 * has nothing to put there, or no way to (some FUSE ones), has done all
 * it can; any other failure may have lost what it was to keep.
 */
static int
durable(int fd)
{
	int r, tries = 0;

	if (fd == -1)
		return 0;
	while ((r = fsync(fd)) == -1 && interrupted(errno, &tries))
		continue;
	if (r == 0 || errno == EINVAL || errno == ENOSYS ||
	    errno == EOPNOTSUPP || errno == EROFS)
		return 0;
	return -1;
}

/* The same for directory d of this run's names, AT_FDCWD the current one. */
static int
durabledir(int d)
{
	int fd, r;

	if (d != AT_FDCWD)
		return durable(d);
	if ((fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) == -1)
		return 0;
	r = durable(fd);
	close(fd);
	return r;
}

/*
 * Whether the files open on a and b hold one text, each read to its
 * end, of length bytes where length is not -1: 1, 0, or -1 where either
 * cannot be read.  Sizes are only a first look; a FUSE filesystem may
 * show a file's size late, and only the reads tell.
 */
static int
sametexts(int a, int b, off_t length)
{
	static unsigned char x[1 << 16], y[1 << 16];
	struct stat sa, sb;
	off_t at;
	ssize_t n, m;

	if (fstat(a, &sa) == -1 || fstat(b, &sb) == -1)
		return -1;
	if (sa.st_size != sb.st_size)
		return 0;
	for (at = 0;; at += n) {
		if ((n = readat(a, x, sizeof x, at)) == -1 ||
		    (m = readat(b, y, sizeof y, at)) == -1)
			return -1;
		if (n != m || memcmp(x, y, static_cast<size_t>(n)) != 0)
			return 0;
		if (n == 0)
			return length == -1 || at == length;
	}
}

int
holdsinput(const struct run *r, FILE *in, const char *name)
{
	struct stat sb;
	const char *l;
	int d, fd, is;

	if (name == NULL)
		return r->holder != -1 &&
		    sametexts(fileno(in), r->holder, -1) == 1;
	if ((d = dirof(r, name, &l)) == -1)
		return 0;
	if (fstatat(d, l, &sb, AT_SYMLINK_NOFOLLOW) == -1)
		return errno == ENOENT ? -1 : 0;
	if (S_ISDIR(sb.st_mode))
		return -1;
	if ((fd = readregular(d, l)) == -1)
		return 0;
	is = sametexts(fileno(in), fd, -1);
	close(fd);
	return is == 1;
}

/*
 * A keyed digest of a text, for a held file that the system may no
 * longer let this run read once it has renamed it (no renamedreadable):
 * a sum of four polynomials in keys of this run's
 * own, modulo 2^61 - 1, over the text's 32-bit words in turn.  Two
 * texts of one length that differ have one digest with a chance of
 * less than one in 2^31 for every 64 GiB, whoever chose them, as long
 * as the keys are not known.
 */
static const uint64_t prime = (uint64_t(1) << 61) - 1;
static uint64_t keys[4];

#ifdef __SIZEOF_INT128__
__extension__ typedef unsigned __int128 wide;
#endif

static uint64_t
mulmod(uint64_t a, uint64_t b)
{
#ifdef __SIZEOF_INT128__
	wide z = static_cast<wide>(a) * b;
	uint64_t r =
	    (static_cast<uint64_t>(z) & prime) + static_cast<uint64_t>(z >> 61);
#else
	uint64_t al = a & 0xffffffff, ah = a >> 32, bl = b & 0xffffffff,
		 bh = b >> 32, mid = al * bh + ah * bl, lo = al * bl,
		 hi = ah * bh + (mid >> 32);
	lo += mid << 32;
	hi += lo < (mid << 32);
	uint64_t r = (lo & prime) + ((lo >> 61) | (hi << 3));
#endif
	r = (r & prime) + (r >> 61);
	return r >= prime ? r - prime : r;
}

/* The keys, drawn once a run needs them. */
static void
drawkeys(void)
{
	int fd;

	if (keys[0] != 0)
		return;
	if ((fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC)) != -1) {
		(void)!read(fd, keys, sizeof keys);
		close(fd);
	}
	for (int i = 0; i < 4; i++) {
		keys[i] ^=
		    static_cast<uint64_t>(getpid()) * 0x9e3779b97f4a7c15u +
		    static_cast<uint64_t>(time(nullptr)) +
		    static_cast<uint64_t>(i);
		keys[i] = keys[i] % (prime - 1) + 1;
	}
}

/*
 * The digest of the file open on fd, read from its start to its end, and
 * its length in *length; -1 where it cannot be read.
 */
static int
textsum(int fd, uint64_t *sum, off_t *length)
{
	static unsigned char buf[1 << 16];
	uint64_t h[4] = { 0, 0, 0, 0 };
	uint32_t w;
	off_t at = 0;
	ssize_t n;

	drawkeys();
	for (;;) {
		/* Whole groups of 16 bytes, but at the end. */
		size_t k = 0;
		while (k < sizeof buf &&
		    (n = readat(fd, buf + k, sizeof buf - k,
			 at + static_cast<off_t>(k))) > 0)
			k += static_cast<size_t>(n);
		if (n == -1)
			return -1;
		size_t end = k;
		while (k % 16 != 0)
			buf[k++] = 0;
		for (size_t i = 0; i < k; i += 16)
			for (size_t j = 0; j < 4; j++) {
				memcpy(&w, buf + i + 4 * j, 4);
				h[j] = mulmod(h[j], keys[j]) + w;
			}
		at += static_cast<off_t>(end);
		if (end < sizeof buf)
			break;
	}
	*sum =
	    (h[0] % prime + h[1] % prime + h[2] % prime + h[3] % prime) % prime;
	*length = at;
	return 0;
}

/*
 * Notes the held file's digest where the system may lose the file with
 * the rename: on a FUSE filesystem, or one that cannot be told.  A text
 * read back otherwise than as it was written (no freshreads) is not
 * noted, and only the held file itself can then vouch for it.
 */
static void
notesum(struct run *r)
{
	off_t length;

	r->summed = 0;
#if defined(VARDLE_HAVE_EXT4_RESERVE)
	struct statfs fs;

	if (fstatfs(r->holder, &fs) == 0 && fs.f_type != FUSE_SUPER_MAGIC)
		return;
#endif
	r->summed = textsum(r->holder, &r->heldsum, &length) == 0 &&
	    length == r->heldlength;
}

/*
 * Whether last in directory d, just renamed to, is the held file: by
 * its number where the kernel also knows the held descriptor by that
 * very name, else by its whole text.  A name that cannot be read is
 * not the held file.
 */
static int
landed(const struct run *r, int d, const char *last)
{
	struct stat a, b;
	char c;
	int fd, is;

	if (fstat(r->holder, &a) == 0 &&
	    fstatat(d, last, &b, AT_SYMLINK_NOFOLLOW) == 0 && same(&a, &b) &&
	    namedby(r->holder, d, last) == 1)
		return 1;
	if ((fd = openlooked(d, last, O_RDONLY | guarded)) == -1)
		return 0;
	is = sametexts(r->holder, fd, r->heldlength);
	/*
	 * Where the held file can no longer be read once renamed (no
	 * renamedreadable), its size alone would pass another run's text
	 * of that length: the text under the name must have the digest
	 * noted before the rename.
	 */
	if (is == -1 && readat(r->holder, &c, 1, 0) == -1) {
		uint64_t sum;
		off_t length;
		is = r->summed && textsum(fd, &sum, &length) == 0 &&
		    sum == r->heldsum && length == r->heldlength;
	}
	close(fd);
	return is == 1;
}

/*
 * Lets go of the held file, its stream and its hold, having noted in
 * *sb what it was, so that it can be known again by a name; -1, still
 * held, where that cannot be noted.
 */
static int
letgo(struct run *run, struct stat *sb)
{
	if (run->holder == -1 || fstat(run->holder, sb) == -1)
		return -1;
	if (run->temp != NULL)
		fclose(run->temp);
	close(run->holder);
	run->temp = NULL;
	run->holder = -1;
	return 0;
}

/*
 * Renames last in directory df to lt in dt for a filesystem that
 * renames no file that is open (no openrenames: EBUSY): the held file is let go of, renamed only while the name still
 * leads to it, then held again by its new name, where it is looked for
 * by what it was.  Letting go ends the turn an instant early: a run
 * that waited may take the file for a leftover, but it removes none
 * that it holds open there either, and one that removes it first makes
 * the rename fail.  Returns as renameat(2) does.
 */
static int
renameclosed(struct run *run, int df, const char *lf, int dt, const char *lt,
    int replace)
{
	struct stat sb, nsb;
	int fd, tries = 0, r;

	if (letgo(run, &sb) == -1)
		return -1;
	do {
		if (fstatat(df, lf, &nsb, AT_SYMLINK_NOFOLLOW) == -1 ||
		    !closedalike(&sb, &nsb)) {
			errno = ENOENT;
			return -1;
		}
		r = replace ? renameat(df, lf, dt, lt) :
			      renamenewat(df, lf, dt, lt);
	} while (r == -1 && busyagain(errno, &tries));
	if (r == -1)
		return -1;
	/* The server may still hold the file for the rename a moment after. */
	for (tries = 0; (fd = openlooked(dt, lt, O_RDONLY | guarded)) == -1;)
		if (!busyagain(errno, &tries))
			return 0;
	if (fstat(fd, &nsb) == 0 && closedalike(&sb, &nsb))
		run->holder = fd;
	else
		close(fd);
	return 0;
}

/*
 * After the rename: the name's new entry on the storage, and on FAT,
 * where the entry is written with the file, the file's once more, so
 * that a run that ends 0 has its result there.  The text itself is
 * there already; what fails here can only leave the input under its
 * name.
 */
static int
settled(const struct run *r, int dt)
{
	(void)durable(r->holder);
	(void)durabledir(dt);
	return 0;
}

/*
 * The way by a name beside to that nothing but the held file's
 * descriptor chose, which then takes to's place: 1 where there is no
 * such way here (no link by descriptor, or the link refused), else as
 * puttemp() returns.
 */
static int
putbeside(struct run *run, const char *lf, int dt, const char *lt, int replace)
{
	char beside[256];
	int r;

	if (strlen(lf) + 10 >= sizeof beside ||
	    linkheld(run, dt, lf, beside, sizeof beside) == -1)
		return 1;
	r = replace ? renameat(dt, beside, dt, lt) :
		      renamenewat(dt, beside, dt, lt);
	if (r == -1) {
		unlinkat(dt, beside, 0);
		return -1;
	}
	return settled(run, dt);
}

/*
 * The way by the temporary name itself, lf in df, renamed only where no
 * one else may put another file under it between the look and the
 * rename: in to's own directory whoever could do that could as well put
 * it under to, and elsewhere the current directory must be closed to
 * others.  Returns as puttemp() does.
 */
static int
putrenamed(struct run *run, int df, const char *lf, int dt, const char *lt,
    int replace)
{
	int r;

	if (dt != df && !closedtoothers(run, df)) {
		errno = EACCES;
		return -1;
	}
	notesum(run);
	if (!isheldat(run, df, lf))
		return -1;
	r = replace ? renameat(df, lf, dt, lt) : renamenewat(df, lf, dt, lt);
	/*
	 * EBUSY says either that this filesystem renames no open file or
	 * that something is mounted on a name.  The held file is let go of
	 * only for the first, and only where no one else may rename in
	 * either directory while it is not held.
	 */
	if (r == -1 && errno == EBUSY && !mountedon(df, lf) &&
	    !mountedon(dt, lt) && closedtoothers(run, df) &&
	    closedtoothers(run, dt))
		r = renameclosed(run, df, lf, dt, lt, replace);
	if (r == -1)
		return -1;
	/*
	 * Where a filesystem hands one number to two files, another run
	 * may have put its own file under the temporary name for all the
	 * looks before; the rename has then moved a file of another size
	 * or other text.  Once the file is not held, only another
	 * directory is looked at.
	 */
	if ((dt != df || run->holder != -1) &&
	    (notheldat(run, dt, lt) || !landed(run, dt, lt)))
		return notours;
	return settled(run, dt);
}

int
puttemp(struct run *run, const char *temp, const char *to, int replace)
{
	const char *lf, *lt;
	int df, dt, r;

	if (run->holder == -1 || (df = dirof(run, temp, &lf)) == -1 ||
	    (dt = dirof(run, to, &lt)) == -1)
		return -1;
	/*
	 * The text is on the storage before it takes the name: a power cut
	 * after the rename then finds under the name the input or the
	 * stripped text whole, never a file the system had not yet written.
	 */
	if (durable(run->holder) == -1)
		return -1;
	if (dt != df && (r = putbeside(run, lf, dt, lt, replace)) != 1)
		return r;
	return putrenamed(run, df, lf, dt, lt, replace);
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
nolinks(const struct run *r, int e, int dt, const char *last)
{
	struct stat sb, nsb;
	const char *l;
	int d;

	if (linkerror(e) || r->heldname == NULL ||
	    fstat(r->holder, &sb) == -1 ||
	    (d = dirof(r, r->heldname, &l)) == -1 ||
	    stillnamed(d, l, r->holder, &sb) != 1)
		return 0;
	if (linkat(d, l, dt, last, 0) == 0) {
		if (fstatat(dt, last, &nsb, AT_SYMLINK_NOFOLLOW) == 0 &&
		    same(&nsb, &sb))
			unlinkat(dt, last, 0);
		return 0;
	}
	return !linkerror(errno) && stillnamed(d, l, r->holder, &sb) == 1;
}

/*
 * Whether the copy at lt in directory dt holds the text under the
 * input's name ln in dn, read through descriptors opened afresh.  The
 * copy is to be the only other copy of the text once the stripped text
 * takes the input's name, and the descriptor it was made from, opened at
 * the start, may read what the file does not hold (no freshreads).
 */
static int
copied(int dn, const char *ln, int dt, const char *lt)
{
	int a, b, r = 0;

	if ((a = readregular(dn, ln)) == -1)
		return 0;
	if ((b = readregular(dt, lt)) != -1) {
		r = sametexts(a, b, -1) == 1;
		close(b);
	}
	close(a);
	return r;
}

/*
 * Copies the input that noterights() noted, from the descriptor noted
 * then, to the new name lt in directory dt, with the input's
 * permission bits and access list where the filesystem keeps them, and
 * checks the copy against the input's name ln in dn.  What was made is
 * removed again on any failure.
 */
static int
copyto(const struct run *r, int dn, const char *ln, int dt, const char *lt)
{
	static char buf[1 << 16];
	ssize_t n, w, k;
	off_t at = 0;
	int out, tries;

	if (r->inputfd == -1 ||
	    (out = openat(
		 dt, lt, O_WRONLY | O_CREAT | O_EXCL | guarded, 0600)) == -1)
		return -1;
	/*
	 * The bits go on before the text, which a change of mode may
	 * otherwise lose (no modeafterwrite); the list the directory's
	 * default gave it goes first.
	 */
	if (dropacl(out) == -1 ||
	    (fchmod(out, r->noted.st_mode & 0777) == -1 && !nomodes(errno)) ||
	    giveacl(r, out) == -1)
		goto fail;
	while ((n = readat(r->inputfd, buf, sizeof buf, at)) != 0) {
		if (n == -1)
			goto fail;
		at += n;
		for (w = 0, tries = 0; w < n; w += k)
			if ((k = write(out, buf + w,
				 static_cast<size_t>(n - w))) == -1) {
				if (!interrupted(errno, &tries))
					goto fail;
				k = 0;
			}
	}
	if (durable(out) == -1)
		goto fail;
	k = close(out);
	out = -1;
	if (k == -1)
		goto fail;
	if (!copied(dn, ln, dt, lt)) {
		errno = EIO;
		goto fail;
	}
	return 0;
fail:
	if (out != -1)
		close(out);
	unlinkat(dt, lt, 0);
	return -1;
}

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

/* Whether directory d has an access list beyond its bits. */
static int
listed(int d)
{
#ifdef VARDLE_HAVE_ACL_XATTR
	char probe[8];
	ssize_t n;

	n = d == AT_FDCWD ?
	    getxattr(".", XATTR_NAME_POSIX_ACL_ACCESS, probe, 0) :
	    fgetxattr(d, XATTR_NAME_POSIX_ACL_ACCESS, probe, 0);
	(void)probe;
	return n > 0;
#else
	(void)d;
	return 0;
#endif
}

/*
 * Whether a name in directory dt, away from the input's directory dn,
 * would be open to someone whom dn kept from the input: by the rights
 * themselves, as far as the two directories tell.  Whoever owns dt may
 * pass it; so may its group and others where their x bits say; an
 * access list names anyone.  dn keeps no one out where everyone may
 * pass it and no list says otherwise; else each class that may pass
 * dt must pass dn too: its owner, its group as dn's group, others.
 * Any list on either, and dt lying outside dn, is taken as letting
 * someone through.  Only the two directories are judged, not those
 * above them.
 */
static int
widens(int dn, int dt)
{
	struct stat a, b;

	if (dirstat(dn, &a) == -1 || dirstat(dt, &b) == -1)
		return 1;
	if (same(&a, &b))
		return 0;
	if ((a.st_mode & S_IXOTH) != 0 && !listed(dn))
		return 0;
	if (inside(dt, &a))
		return 0;
	if (listed(dn) || listed(dt))
		return 1;
	if (b.st_uid != a.st_uid && b.st_uid != 0)
		return 1;
	if ((b.st_mode & S_IXOTH) != 0)
		return 1;
	return (b.st_mode & S_IXGRP) != 0 &&
	    ((a.st_mode & S_IXGRP) == 0 || a.st_gid != b.st_gid);
}

int
keepas(struct run *run, const char *name, const char *to)
{
	const char *ln, *lt;
	int dn, dt, r = -1, e;

	if ((dn = dirof(run, name, &ln)) == -1 ||
	    (dt = dirof(run, to, &lt)) == -1)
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
		goto sync;
	}
	/*
	 * Renaming the input away would leave its name free until the
	 * stripped text took it, for anyone who may make names there: a
	 * copy keeps the backup instead, at the cost of writing the text
	 * once more.
	 */
	if (nolinks(run, errno, dt, lt) && copyto(run, dn, ln, dt, lt) == 0)
		r = 1;
sync:
	/*
	 * The stripped text is to take the input's name next, and a power
	 * cut after that must find the original under the backup name:
	 * its text and the entry that names it are on the storage first.
	 * A backup that cannot be made sure of is not kept.
	 */
	if (r == 1 && (durable(run->inputfd) == -1 || durabledir(dt) == -1)) {
		e = errno;
		unlinkat(dt, lt, 0);
		errno = e;
		r = -1;
	}
done:
	/*
	 * Some filesystems rename no file that is open, nor over one.  The
	 * close keeps the cause of a failure for the message.
	 */
	e = errno;
	if (run->inputfd != -1) {
		close(run->inputfd);
		run->inputfd = -1;
	}
	errno = e;
	return r;
}

void
droptemp(const struct run *r, const char *temp)
{
	const char *l;
	int d;

	if ((d = dirof(r, temp, &l)) != -1 && isheldat(r, d, l))
		unlinkat(d, l, 0);
}

int
exposed(const struct run *r, const char *name)
{
	struct stat sb;
	const char *l;
	mode_t shows, has = r->noted.st_mode & 066;
	int dn;

	if (r->holder == -1 || fstat(r->holder, &sb) == -1)
		return 1;
	/*
	 * The held file was made 0600; what else it shows is what the
	 * filesystem gives every file (exFAT's umask), to the text too.
	 */
	shows = sb.st_mode & 066;
	if (shows == 0)
		return 0;
	if ((shows & ~has) != 0)
		return 1;
	return (dn = dirof(r, name, &l)) == -1 || widens(dn, AT_FDCWD);
}

/*
 * How many names the file open on fd has, asked of the filesystem
 * itself where the system lets it be asked past what it keeps of the
 * file (a FUSE daemon's answer of a second ago); -1 where it cannot
 * tell.
 */
static long
namecount(int fd)
{
	struct stat sb;

#ifdef VARDLE_HAVE_STATX_SYNC
	struct statx sx;

	if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_NLINK,
		&sx) == 0)
		return static_cast<long>(sx.stx_nlink);
	if (errno != ENOSYS && errno != EINVAL)
		return -1;
#endif
	if (fstat(fd, &sb) == -1)
		return -1;
	return static_cast<long>(sb.st_nlink);
}

/*
 * Whether the filesystem of the file open on fd may keep a name of it
 * that was removed while it was open (no namesgo): FUSE, whose library
 * renames such a file to .fuse_hidden..., and the network clients that
 * rename it to .nfs... or .smb...; where the system cannot tell, any
 * may.
 */
static int
keepsnames(int fd)
{
#if defined(VARDLE_HAVE_EXT4_RESERVE)
	struct statfs fs;

	/* 32-bit systems keep the type in an int, where SMB's do not fit. */
	if (fstatfs(fd, &fs) == 0)
		switch (static_cast<uint32_t>(fs.f_type)) {
		case FUSE_SUPER_MAGIC:
		case NFS_SUPER_MAGIC:
		case SMB_SUPER_MAGIC:
		case CIFS_SUPER_MAGIC:
		case SMB2_SUPER_MAGIC:
			return 1;
		default:
			return 0;
		}
#else
	(void)fd;
#endif
	return 1;
}

/*
 * Lets go of the held file and holds it again by its name ln in
 * directory dn, opened afresh, while that still leads to the file this
 * run wrote; -1 where it does not.  A filesystem may keep a removed name
 * of a file for as long as the file is open (no namesgo), and the name
 * dropped last is then still there, under another spelling, until every
 * descriptor of the file is closed and the filesystem has seen them
 * closed, which a FUSE daemon may learn after the close returns: there
 * the file is not held as its own until its count of names says the
 * input's is its only one, or for as long as droptries allow.  Letting
 * go ends the turn an instant early, as renameclosed() says.
 */
static int
holdafresh(struct run *run, int dn, const char *ln)
{
	struct stat sb, nsb;
	int fd, tries = 0;

	if (letgo(run, &sb) == -1)
		return -1;
	if ((fd = openlooked(dn, ln, O_RDONLY | guarded)) == -1)
		return -1;
	/* As renameclosed() takes it back, where a close may stamp it anew. */
	if (fstat(fd, &nsb) == -1 ||
	    (!alike(&sb, &nsb) &&
		(!closedtoothers(run, dn) || !closedalike(&sb, &nsb)))) {
		close(fd);
		errno = ESTALE;
		return -1;
	}
	if (keepsnames(fd))
		while (namecount(fd) > 1 && ++tries <= droptries)
			usleep(1000);
	run->holder = fd;
	return 0;
}

int
giverights(struct run *run, const char *name, const char *temp)
{
	const char *ln, *lt;
	int dn, dt = -1, first, linked, r;

	/*
	 * The run's other name goes before the input's rights come where
	 * users whom the input's directory kept out may pass its directory:
	 * through it they would reach the file once it has them.  There a
	 * name the filesystem keeps of the open file would reach it too, so
	 * the file is not open as it gets them.  Elsewhere the name goes
	 * after, since a file whose first name is gone may be lost to the
	 * filesystem (madefound).
	 */
	first = (dn = dirof(run, name, &ln)) == -1 ||
	    (dt = dirof(run, temp, &lt)) == -1 || widens(dn, dt);
	if (!first) {
		r = grant(run, 0);
		droptemp(run, temp);
		return r;
	}
	/*
	 * A name beyond the input's and the run's own is someone's link,
	 * which no wait for the filesystem's own would see go.
	 */
	linked = dt == -1 || namecount(run->holder) > 1 + isheldat(run, dt, lt);
	droptemp(run, temp);
	if (linked) {
		errno = EMLINK;
		return -1;
	}
	if (holdafresh(run, dn, ln) == -1)
		return -1;
	return grant(run, 1);
}

int
replacefile(const struct run *r, const char *from, const char *to)
{
	const char *lf, *lt;
	int df, dt;

	if ((df = dirof(r, from, &lf)) == -1 || (dt = dirof(r, to, &lt)) == -1)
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
