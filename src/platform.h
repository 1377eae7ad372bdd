/*
 * The few operating-system services vardle needs that the C library
 * does not give with the right guarantees.  src/posix gives them on
 * Linux, macOS and the BSDs, src/win32 on Windows;
 * nothing else in the program calls the system directly.
 *
 * Every name is looked up in the directory its own text names (on
 * Windows by its UTF-16 form, however long), and on POSIX systems that
 * directory is opened once, by opendirs(), before anything else is
 * done: a directory that another user can change cannot be swapped for
 * a link to elsewhere halfway through a run.
 *
 * Where a call below tells one file from another, on POSIX systems it
 * does so by device and inode number, and where the file is one that
 * nothing writes to meanwhile (samefile, isheld, isnoted) by its size
 * and modification time as well, and for a file the run holds by the
 * name the kernel knows it by: rclone gives the number of a path to
 * whatever is made there next.  The rules are listed once, in
 * src/posix/posix.h.  On Windows by volume serial number and file
 * index.
 *
 * The files' streams are binary.  Where the host's text files follow
 * the DOS rules, dostext() says so and the filter applies them itself,
 * on whole blocks; standard output stays in the C library's text mode.
 */
#ifndef VARDLE_PLATFORM_H
#define VARDLE_PLATFORM_H

#include <cstddef>
#include <cstdio>

/*
 * c in lower case where it is one of the letters A to Z, else c: the
 * one fold of case that names here are compared by.
 */
static inline int
lower(char c)
{
	return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

/*
 * Returns the arguments the program was started with, setting *argc, as
 * the names that every other call here takes.  On POSIX systems a name
 * is its bytes: argv itself.  On Windows the command line as typed, in
 * UTF-16, each argument in UTF-8, no character lost or replaced; a lone
 * surrogate is kept in a form that no call here takes, so that such a
 * name opens nothing.  There, too, a console is told for as long as the
 * program runs that the messages come in UTF-8.  argv on failure.
 */
char **arguments(int *argc, char **argv);

/*
 * Runs run(argv[i], 1) for each i from first up to argc, one after the
 * other, each in a process of its own, so that nothing a run opened,
 * locked, took or learnt outlives it.  Returns the highest status they
 * ended with.  A run that cannot be started is named on standard error
 * and counts as status 1; the others still run.  A run ended by a signal
 * ends this process by the same signal, the rest not begun.
 */
int runeach(int (*run)(const char *, int), char **argv, int first, int argc);

/*
 * Whether this process strips one file of many for runeach(): on
 * Windows, where each is a new process of this program, so marked in
 * its environment; never on POSIX systems, where runeach() forks.
 */
int oneofmany(void);

/*
 * Makes sure standard input, output and error are open, each closed one
 * on the null device, so that no file the run opens takes one of their
 * places; and makes a message to a reader that went away fail rather
 * than end the process.  Must be called before anything is opened.
 * Ends the process with status 1 when the null device cannot be opened.
 */
void openstdio(void);

/*
 * Opens, once for the whole run, the directory that each of the n names
 * lies in; a name without a directory part lies in the current
 * directory, which the process holds already.  Every other call here
 * takes only names whose directories were opened so, and looks each up
 * in the directory opened here, never again by its path.  A directory
 * that cannot be opened makes the calls on its names fail, as they
 * would have failed on the name.  Must be called once, before any other
 * call that takes a name.  On Windows nothing is opened.
 */
void opendirs(const char *const names[], int n);

/*
 * Returns 1 where text files follow the DOS rules (Windows: CR LF ends
 * a line and Ctrl-Z ends the text), 0 where a text file is its bytes.
 */
int dostext(void);

/*
 * Opens name for reading, as fopen(name, "rb") would, but only when it
 * is a regular file under that very name.  Returns NULL if the name
 * cannot be opened, is a symbolic link (a link in its directory part is
 * followed), or names a directory, FIFO, pipe, device (NUL, CON, COM1
 * on Windows), socket or terminal; what is not a regular file is
 * refused before it is opened, where the system can tell, and is never
 * made the controlling terminal.  Never blocks waiting for a writer on
 * a FIFO.  The file may still be renamed or deleted while it is open.
 * errno says why not: ELOOP a symbolic link, EISDIR a directory, EINVAL
 * anything else that is not a regular file, else the system's reason.
 */
FILE *openregular(const char *name);

/*
 * Takes the file name for writing, as fopen(name, "wb") would, for this
 * process alone, and returns its stream, or NULL when it cannot be
 * taken.  Holds: the file is one this process made, 0600 whatever the
 * umask, with no access list, and no other process holds it; the hold
 * lasts until the process ends, however it ends, whether the stream
 * was closed by closetemp() or not.  A run that finds the name held
 * waits, silently, for as long as it takes.  Refused, and left as they
 * are: a symbolic link (a reparse point on Windows), FIFO, device or
 * anything but a regular file; on POSIX systems a file another user
 * owns or this one cannot write, before any wait, and one that others
 * may write and that stays held; on Windows a second name of another
 * file.  A leftover of one's own is, on POSIX systems, never written
 * into nor its mode changed: its name is removed and the file made
 * afresh; on Windows it is emptied and taken.  Where the filesystem
 * cannot lock, the file is taken without a hold.  errno says why not,
 * as openregular() says it; EPERM for another user's file.
 */
FILE *taketemp(const char *name);

/*
 * From now on SIGINT, SIGTERM and SIGHUP (Ctrl-C and the console's
 * close on Windows) empty the file taketemp() holds, keeping its name,
 * and end the process by that signal.  One the process was started
 * ignoring stays ignored.
 */
void catchsignals(void);

/*
 * From now until the process ends those signals wait: the swap of the
 * files, once begun, runs to its end, and the status says what it did.
 */
void holdsignals(void);

/*
 * Waits, silently, while another process holds name as taketemp()
 * takes it, and returns once none does; a run between its two renames
 * holds it, and where names cannot be linked its input has no name in
 * that instant.  Nothing is created, written, removed or changed.
 * Returns at once when name does not exist, is not a regular file (a
 * symbolic link or reparse point is not followed), cannot be opened,
 * or on POSIX systems is not a file that taketemp() waits for, whose
 * lock could hold this run up for ever; also where the filesystem
 * cannot lock files.  Must not be called while this process holds name
 * itself: it would wait for ever.
 */
void waitturn(const char *name);

/*
 * Returns 1 when name, with symbolic links followed, is the very file
 * the stream f is open on (same device, inode, size and time; on
 * Windows the same volume serial number and file index), else 0.  A name that does not
 * exist, or cannot be examined, gives 0.
 */
int samefile(FILE *f, const char *name);

/*
 * Returns 1 when the names a and b, whose last parts differ in the case
 * of the letters A to Z alone, lead to one directory entry because the
 * filesystem folds case.  Some filesystems that do give a file another
 * inode number for each spelling (exFAT through FUSE), so samefile()
 * cannot tell.  The two are taken for one file when both exist on one
 * device, in the directory that both their directory parts name, and a
 * listing of that directory does not hold both spellings; also when the
 * directory cannot be listed, since then nothing tells them apart.
 * Returns 0 for names whose last parts differ otherwise, or that lie in
 * different directories, and where either name does not exist.  A
 * directory part spelt in another case counts as another directory.
 * On Windows a file has one index whatever its spelling, and this
 * returns 0: samefile() tells there.
 */
int onefile(const char *a, const char *b);

/*
 * Returns 1 when a and b are two directory entries, neither a symbolic
 * link, of one regular file: removing either leaves the file under the
 * other.  Returns 0 when they are one entry (however spelt: "x.d/../x"
 * and "x"), when either is a symbolic link, or when they are different
 * files.  On Windows, 0.
 */
int twonames(const char *a, const char *b);

/*
 * Returns 1 when name, a symbolic link not followed, is a directory
 * entry of the file that taketemp() holds, else 0: the same device,
 * inode number, size and time of change (to the second), so that a
 * filesystem that hands one number to two files (rclone) does not pass
 * another file of that number for it.  A name that does not exist, or
 * cannot be examined, gives 0.
 */
int isheld(const char *name);

/*
 * Returns 1 when name, with symbolic links followed, leads to the file
 * that notemode() noted, else 0.  A name that does not exist, or cannot
 * be examined, gives 0.
 */
int isnoted(const char *name);

/*
 * Whether name holds exactly the text of the regular file that stream
 * in reads, byte for byte (name NULL: the file taketemp() holds).
 * Returns 1 when it does; 0 when it holds another text, is a link or
 * anything else that is not a regular file, or cannot be read in full;
 * -1 when there is nothing under name whose text a rename could lose
 * (no such name, or a directory).
 */
int holdsinput(FILE *in, const char *name);

/*
 * Writes out what the stream that taketemp() returned still holds and
 * closes it, but not the hold on its file: where the lock is the
 * process's (POSIX systems but Linux), closing any descriptor of the
 * file would let it go, and the stream is then only flushed.  Returns
 * 0, or EOF when what was left could not be written.
 */
int closetemp(FILE *f);

/*
 * Empties the file that taketemp() took, keeping its name: after a
 * failed write it must not go on holding room on a disk that may be
 * full.  Nothing is done when no file is held.
 */
void emptytemp(void);

/*
 * Notes the access rights of the file under stream from, for givemode():
 * its permission bits (rwx for user, group and others; set-id and
 * sticky bits are never given), its owner and its group; and which file
 * it is, for isnoted().  Returns 0 on success, -1 on failure.  On
 * Windows only which file it is.
 */
int notemode(FILE *from);

/*
 * Gives the held file, once it has the input name's place, the rights
 * notemode() noted, through its descriptor: the owner and group where
 * the effective user may (root both, a group member the group); the
 * input's access list, then its bits.  A file left in another group
 * gets no group bits, and others only what the group had too.  Also
 * removes temp as droptemp() does: first where temp's directory lets
 * pass users whom name's kept out, and then a second name (someone's
 * link) gets nothing.  Returns 0, or -1 with the file 0600.  Windows:
 * only temp is dropped.
 */
int givemode(const char *name, const char *temp);

/*
 * Returns 1 where the file that taketemp() holds would let read it users
 * whom the input name, noted by notemode(), keeps out: on a filesystem
 * that keeps no modes, a file shows what the mount gives every file,
 * more than the input's own bits, or anything at all where the current
 * directory lets pass users whom the input's directory kept out.  0
 * where it keeps its 0600.  On Windows, 0: access lists are not judged.
 */
int exposed(const char *name);

/*
 * Sets aside room on the disk for the file under stream to, as much as
 * the file under stream from holds now, without changing to's size:
 * ext4 writes into room set aside much faster than it finds room block
 * by block as the file grows.  Only a hint, and it fails silently: a
 * disk that runs short of room may keep part of it, and unreserve gives
 * that back too.  Room is set aside on ext4 alone, for an input of
 * 4 MiB or more, and only where it takes no more than half of the room
 * left.
 */
void reserve(FILE *to, FILE *from);

/*
 * Gives back whatever room is set aside past the end of the file under
 * stream f, which must have nothing left in its buffer.  The size and
 * contents of the file stay as they are, also when this fails; the room
 * then stays set aside until the file is truncated or deleted.
 */
void unreserve(FILE *f);

/*
 * Deletes the file name.  A directory is never removed, empty or not.
 * Returns 0 on success, -1 on failure (the name is then unchanged).
 */
int removefile(const char *name);

/*
 * Gives the file name the name to as well, by a second name, so that
 * name keeps the file while it is kept under to; where the filesystem
 * has no second names at all, by a copy of it under to, with its
 * permission bits, which costs a second writing of the text: renaming
 * it away would leave name free for anyone who may make names there.
 * A copy counts only where, read again, it holds what name holds.
 * Returns 1 only once the kept text and the entry that names it are on
 * the storage, as far as the filesystem can tell (fsync on POSIX).
 * Only a filesystem that cannot link a file of this user's with one
 * name (the file that taketemp() holds, tried under to) counts as one
 * without them: a failure that may be this file's alone (too many
 * names, a name this user may not give it) gives nothing.  Fails,
 * changing nothing, when to already exists and when the two lie on
 * different filesystems.  Returns 1 when name still holds the file, 0
 * when the file was moved (Windows, always), -1 on failure.
 */
int keepas(const char *name, const char *to);

/*
 * Gives the file that taketemp() holds, by the name temp, the name to:
 * in place of the file there when replace is 1, else only where to is
 * free (failing, changing nothing, when to exists, even as an empty
 * directory or a dangling link, and across filesystems).  Holds: only
 * that very file takes the name, whatever another who may rename in
 * temp's directory put under temp; a weaker way than a link by
 * descriptor is taken only in directories no one else may rename in.
 * Returns 0 when to names the held file, -1 when nothing was renamed,
 * notours when the rename moved another file to to (of another size or
 * text than the held file).  The held file's text is on the storage before
 * it takes the name (fsync on POSIX), else -1; after the rename its new
 * entry is put there too.
 * temp may stay as a second name, for droptemp().
 * On Windows, where access lists are not judged, temp is renamed as it
 * is.
 */
enum { notours = -2 };
int puttemp(const char *temp, const char *to, int replace);

/*
 * Removes the name temp where it is still a name of the file that
 * taketemp() holds: as puttemp() may leave it, or for a run that gives
 * up before the swap.  On Windows the name goes as the process ends.
 */
void droptemp(const char *temp);

/*
 * Gives the file from the name to, which already names a file, in one
 * step that drops only that name: to never lacks a file.  Fails,
 * changing nothing, across filesystems.  Returns 0 on success, -1 on
 * failure.
 */
int replacefile(const char *from, const char *to);

/*
 * Returns n bytes of memory aligned to align (a power of two that
 * divides n), or NULL when there is none.  Only alignedfree may release
 * it; alignedfree(NULL) does nothing.
 */
void *alignedalloc(size_t n, size_t align);
void alignedfree(void *p);

#endif
