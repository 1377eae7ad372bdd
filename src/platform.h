/*
 * The few operating-system services vardle needs that the C library
 * does not give with the right guarantees.  Everything here is POSIX
 * or Linux underneath; nothing else in the program calls the system
 * directly.
 */
#ifndef VARDLE_PLATFORM_H
#define VARDLE_PLATFORM_H

#include <cstdio>

/*
 * Opens name for reading in text mode, as fopen(name, "r") would, but
 * only when it is a regular file.  Returns NULL if the name cannot be
 * opened or names a directory, FIFO, device, socket or terminal.  Never
 * blocks waiting for a writer on a FIFO.
 */
FILE *openregular(const char *name);

/*
 * Takes the file name for writing in text mode, as fopen(name, "w")
 * would, for this process alone: runs that share a directory share the
 * name, so each waits, silently and for as long as it takes, until no
 * other process holds it.  Only then is the file created or emptied.
 * Returns NULL if it cannot be taken, or if name is a symbolic link, a
 * second name of some other file (a hard link), a FIFO, a device or
 * anything else but a regular file; those are left as they are.
 *
 * The hold lasts until the process ends, whether the stream has been
 * closed or not, and ends with the process however it ends.  Where the
 * filesystem cannot lock files, the file is taken without a hold.
 */
FILE *taketemp(const char *name);

/*
 * Returns 1 when name, with symbolic links followed, is the very file
 * the stream f is open on (same device and inode), else 0.  A name that
 * does not exist, or cannot be examined, gives 0.
 */
int samefile(FILE *f, const char *name);

/*
 * Gives the file under stream to the permission bits (rwx for user,
 * group and others) of the file under stream from; set-id and sticky
 * bits are never copied.  Returns 0 on success, -1 on failure.
 */
int copymode(FILE *from, FILE *to);

/*
 * Deletes the file name.  A directory is never removed, empty or not.
 * Returns 0 on success, -1 on failure (the name is then unchanged).
 */
int removefile(const char *name);

/*
 * Gives the file from the name to, also across directories of one
 * filesystem.  Fails, changing nothing, when to already exists, even
 * as an empty directory or a dangling link.  Returns 0 on success, -1
 * on failure.
 */
int renamenew(const char *from, const char *to);

#endif
