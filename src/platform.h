/*
 * The few operating-system services vardle needs that the C library
 * does not give with the right guarantees: src/posix gives them on
 * Linux, macOS and the BSDs, src/win32 on Windows; nothing else in the
 * program calls the system directly.
 *
 * What a run learns and holds of its file (the directories, the held
 * temporary file, the input as it was read) is one struct run, made
 * fresh for each file and passed to every call that needs it; a call
 * that only reads it takes it const.  Every name is looked up in the
 * directory its text names, opened once by newrun() on POSIX systems,
 * so that a directory swapped for a link later is never followed.
 * Which file is which is told by the rules of src/posix/posix.h (on
 * Windows by volume serial number and file index).
 *
 * The files' streams are binary.  Where the host's text files follow
 * the DOS rules, dostext() says so and the filter applies them itself;
 * standard output stays in the C library's text mode.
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
 * other, and returns the highest status they ended with.  On POSIX
 * systems each runs in this process and lets go of all it held by
 * endrun() before the next begins; on Windows each is a process of its
 * own, and one that cannot be started is named on standard error and
 * counts as status 1.  A signal that ends a run, or comes while one
 * swaps and another is still to begin, ends this process by the same
 * signal, the rest not begun.
 */
int runeach(int (*run)(const char *, int), char **argv, int first, int argc);

/*
 * Whether this process strips one file of many for runeach(): on
 * Windows, where each is a new process of this program, so marked in
 * its environment; never on POSIX systems.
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
 * A fresh run for one file, or NULL when there is no memory: it holds
 * nothing yet but the directory that each of the n names lies in,
 * opened once (a name without a directory part lies in the current
 * one).  The calls below take only those names, and look each up in
 * its directory opened here, never again by its path; one that could
 * not be opened fails them as it would have failed the name.  On
 * Windows nothing is opened.  A run lasts until endrun().
 */
struct run;
struct run *newrun(const char *const names[], int n);

/*
 * Ends run r, whatever step it stopped at: closes all it holds (the
 * directories, the temporary file's stream and hold, the input), so
 * that its lock goes and nothing of it reaches the next file's run, and
 * frees it.  No signal reaches r any more; those that holdsignals()
 * made wait go on waiting.
 */
void endrun(struct run *r);

/*
 * Returns 1 where text files follow the DOS rules (Windows: CR LF ends
 * a line and Ctrl-Z ends the text), 0 where a text file is its bytes.
 */
int dostext(void);

/*
 * Opens name for reading, as fopen(name, "rb") would, only where it is a
 * regular file under that very name (a link in its directory part is
 * followed); never blocks on a FIFO nor takes a terminal, and refuses
 * what is not a regular file before opening it where the system can
 * tell.  NULL with errno ELOOP for a symbolic link, EISDIR a directory,
 * EINVAL anything else not a regular file, else the system's reason.
 */
FILE *openregular(const struct run *r, const char *name);

/*
 * Takes name for writing, for this process alone, and returns its
 * stream; NULL with errno as openregular() sets it, EPERM for another
 * user's file.  The file is one this run made, 0600, with no access
 * list, held until endrun() (closetemp() keeps the hold); a run
 * that finds it held waits.  A leftover of one's own is removed and made
 * afresh (on Windows emptied); a link, anything but a regular file, one
 * this user cannot write, one others may write that stays held, or on
 * Windows one with a second name, is refused as it is.  Where the
 * filesystem cannot lock, the file is taken unheld.
 */
FILE *taketemp(struct run *r, const char *name);

/*
 * From now on SIGINT, SIGTERM and SIGHUP (Ctrl-C and the console's
 * close on Windows) empty the file taketemp() holds, keeping its name,
 * and end the process by that signal.  One the process was started
 * ignoring stays ignored.
 */
void catchsignals(const struct run *r);

/*
 * From now until the process ends, or runeach() begins the next run,
 * those signals wait: the swap of the files, once begun, runs to its
 * end, and the status says what it did.
 */
void holdsignals(void);

/*
 * Waits, silently, while another run holds name as taketemp() holds it
 * (a run between its two renames), and returns once none does; changes
 * nothing.  Returns at once where name is missing, not a regular file,
 * cannot be opened, is no file taketemp() would wait for, or cannot be
 * locked.  Never while this process holds name: it would wait for ever.
 */
void waitturn(const struct run *r, const char *name);

/*
 * Returns 1 when name, with symbolic links followed, is the very file
 * the stream f is open on (same device, inode, size and time; on
 * Windows the same volume serial number and file index), else 0.  A name that does not
 * exist, or cannot be examined, gives 0.
 */
int leadsto(const struct run *r, FILE *f, const char *name);

/*
 * Returns 1 when a and b, whose last parts differ only in the case of
 * A to Z, are one entry of a filesystem that folds case, which may give
 * each spelling an inode of its own (exFAT through FUSE): both exist in
 * one directory of one device, and its listing lacks one spelling or
 * cannot be read.  0 otherwise, a directory part spelt in another case
 * counting as another directory; on Windows always 0.
 */
int foldedtogether(const struct run *r, const char *a, const char *b);

/*
 * Returns 1 when a and b are two directory entries, neither a symbolic
 * link, of one regular file: removing either leaves the file under the
 * other.  Returns 0 when they are one entry (however spelt: "x.d/../x"
 * and "x"), when either is a symbolic link, or when they are different
 * files.  On Windows, 0.
 */
int secondname(const struct run *r, const char *a, const char *b);

/*
 * Returns 1 when name, with symbolic links followed, leads to the file
 * that noterights() noted, else 0.  A name that does not exist, or cannot
 * be examined, gives 0.
 */
int isnoted(const struct run *r, const char *name);

/*
 * Whether name holds exactly the text of the regular file that stream
 * in reads, byte for byte (name NULL: the file taketemp() holds).
 * Returns 1 when it does; 0 when it holds another text, is a link or
 * anything else that is not a regular file, or cannot be read in full;
 * -1 when there is nothing under name whose text a rename could lose
 * (no such name, or a directory).
 */
int holdsinput(const struct run *r, FILE *in, const char *name);

/*
 * Writes out what the stream that taketemp() returned still holds and
 * closes it, but not the hold on its file: where the lock is the
 * process's (POSIX systems but Linux), closing any descriptor of the
 * file would let it go, and the stream is then only flushed.  Returns
 * 0, or EOF when what was left could not be written.
 */
int closetemp(struct run *r, FILE *f);

/*
 * Empties the file that taketemp() took, keeping its name: after a
 * failed write it must not go on holding room on a disk that may be
 * full.  Nothing is done when no file is held.
 */
void emptytemp(const struct run *r);

/*
 * Notes the access rights of the file under stream from, for giverights():
 * its permission bits (rwx for user, group and others; set-id and
 * sticky bits are never given), its owner and its group; and which file
 * it is, for isnoted().  Returns 0 on success, -1 on failure.  On
 * Windows only which file it is.
 */
int noterights(struct run *r, FILE *from);

/*
 * Gives the held file, once it has the input's name, the rights that
 * noterights() noted: owner and group where this user may, the input's
 * access list, then its bits; a group not given takes the group's bits
 * away.  Removes temp as droptemp() does, first where its directory lets
 * pass users whom name's kept out, and then a second name gets nothing.
 * Returns 0, or -1 with the file 0600.  On Windows temp is only dropped.
 */
int giverights(struct run *r, const char *name, const char *temp);

/*
 * Returns 1 where the file that taketemp() holds would let read it users
 * whom the input name, noted by noterights(), keeps out: on a filesystem
 * that keeps no modes, a file shows what the mount gives every file,
 * more than the input's own bits, or anything at all where the current
 * directory lets pass users whom the input's directory kept out.  0
 * where it keeps its 0600.  On Windows, 0: access lists are not judged.
 */
int exposed(const struct run *r, const char *name);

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
int removefile(const struct run *r, const char *name);

/*
 * Gives the file name the name to as well: by a second name, or where
 * the filesystem has none by a copy with its bits, read back against
 * name; never by moving it, which would leave name free to anyone.
 * Returns 1 once text and entry are on the storage and name still holds
 * the file, 0 when it moved (Windows), -1 on failure, changing nothing:
 * to exists, another filesystem, or a failure that may be the file's own
 * (only the held file's refusal says a filesystem has no links).
 */
int keepas(struct run *r, const char *name, const char *to);

/*
 * Gives the held file, by the name temp, the name to: in place of the
 * file there when replace is 1, else only where to is free.  Only that
 * very file takes the name, whatever another put under temp; its text is
 * on the storage before, its new entry after.  Returns 0, -1 when
 * nothing was renamed, notours when the rename moved another file to to.
 * temp may stay as a second name, for droptemp().  On Windows, where
 * access lists are not judged, temp is renamed as it is.
 */
enum { notours = -2 };
int puttemp(struct run *r, const char *temp, const char *to, int replace);

/*
 * Removes the name temp where it is still a name of the file that
 * taketemp() holds: as puttemp() may leave it, or for a run that gives
 * up before the swap.  On Windows the name goes as the process ends.
 */
void droptemp(const struct run *r, const char *temp);

/*
 * Gives the file from the name to, which already names a file, in one
 * step that drops only that name: to never lacks a file.  Fails,
 * changing nothing, across filesystems.  Returns 0 on success, -1 on
 * failure.
 */
int replacefile(const struct run *r, const char *from, const char *to);

/*
 * Returns n bytes of memory aligned to align (a power of two that
 * divides n), or NULL when there is none.  Only alignedfree may release
 * it; alignedfree(NULL) does nothing.
 */
void *alignedalloc(size_t n, size_t align);
void alignedfree(void *p);

#endif
