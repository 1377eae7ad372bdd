#include "platform.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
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

FILE *
createregular(const char *name)
{
	struct stat sb;
	int fd;

	/*
	 * A link planted under the name must not get some other file
	 * emptied, nor a FIFO without a reader hang the run.  O_TRUNC
	 * leaves anything but a regular file alone.
	 */
	fd = open(name,
	    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
	    0666);
	if (fd == -1)
		return NULL;
	if (fstat(fd, &sb) == -1 || !S_ISREG(sb.st_mode)) {
		close(fd);
		return NULL;
	}
	return stream(fd, "w");
}

int
samefile(FILE *f, const char *name)
{
	struct stat a, b;

	if (fstat(fileno(f), &a) == -1 || stat(name, &b) == -1)
		return 0;
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int
copymode(FILE *from, FILE *to)
{
	struct stat sb;

	if (fstat(fileno(from), &sb) == -1)
		return -1;
	return fchmod(fileno(to), sb.st_mode & 0777);
}

int
removefile(const char *name)
{
	/* Unlike remove(3), unlink(2) refuses directories. */
	return unlink(name);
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
	if (link(from, to) == -1)
		return -1;
	if (unlink(from) == -1) {
		unlink(to);
		return -1;
	}
	return 0;
}
