/*
 * vardle: removes the block comments from text files in place.  The
 * stripped text is written to a temporary file in the current
 * directory; then the untouched file is kept under the backup name (its
 * extension replaced by CMT) and the temporary file takes its name.
 *
 * Exit status: 0 after a complete run, 1 when the run stopped before any
 * name was changed, 2 when a rename of the final swap failed or the
 * stripped file could not be given the input's mode.  Given many files,
 * the highest of theirs.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filter.h"
#include "platform.h"

static const char tempname[] = "t-e-m-p.$-$";
static const char reserved[] = "CMT";
static const char tempfailed[] =
    "Program error, probs openning the temp file\n";

/*
 * The exit statuses: done; stopped before any name changed; the swap or
 * the mode left unfinished.
 */
enum { ok = 0, stopped = 1, unfinished = 2 };

int hasext(const char *, const char *);
char *newext(const char *, const char *);

/*
 * Why a run failed, on standard error as Unix tools say it: what the
 * user must do differs for each, and standard output says only that it
 * failed.
 */
static const char *
cause(int e)
{
	switch (e) {
	case ELOOP:
		return "is a symbolic link: strip the file it leads to by its "
		       "own name";
	case EISDIR:
		return "is a directory";
	case EINVAL:
		return "is not a regular file";
	case 0:
		return "failed";
	default:
		return strerror(e);
	}
}

static void
why(const char *name, const char *what)
{
	fprintf(stderr, "vardle: %s: %s\n", name, what);
}

/*
 * Says why a run ends having changed nothing: what it says on standard
 * output (said, then arg and after where arg is given), then the cause
 * on standard error.  Every step that calls it returns at once, each
 * caller in turn, up to stripfile(), which lets go of what the run
 * holds: the files named after this one still run.
 */
static void
stop(const char *name, const char *what, const char *said,
    const char *arg = NULL, const char *after = "")
{
	fputs(said, stdout);
	if (arg != NULL) {
		fputs(arg, stdout);
		fputs(after, stdout);
	}
	why(name, what);
}

/*
 * Only the first '.' of the whole name counts, and a space before it
 * means the name has no extension at all.
 */
int
hasext(const char *name, const char *ext)
{
	const char *p;

	for (p = name; *p != '\0' && *p != '.' && *p != ' '; p++)
		continue;
	if (*p != '.')
		return 0;
	for (p++; *p != '\0' && *ext != '\0'; p++, ext++)
		if (lower(*p) != lower(*ext))
			return 0;
	return *p == '\0' && *ext == '\0';
}

/*
 * Returns the name in storage of its own, or NULL when there is no
 * memory for it.  The first character is always kept, so that ".c"
 * gives ".c.CMT" rather than a bare extension.
 */
char *
newext(const char *name, const char *ext)
{
	size_t n = 0, e = strlen(ext);
	char *s;

	if (name[0] != '\0')
		for (n = 1; name[n] != '\0' && name[n] != '.'; n++)
			continue;
	if ((s = static_cast<char *>(malloc(n + 1 + e + 1))) == NULL)
		return NULL;
	memcpy(s, name, n);
	s[n] = '.';
	memcpy(s + n + 1, ext, e + 1);
	return s;
}

/*
 * Whether other, a name the run will remove or write, is the input
 * open on in, by its number or as one entry of a filesystem that folds
 * case.  A second name of the input is no such thing: a run killed in
 * the middle of a rename made of a link and an unlink leaves one, and
 * removing it leaves the input as it was.
 */
static int
isinput(const struct run *run, const char *name, FILE *in, const char *other)
{
	return (leadsto(run, in, other) && !secondname(run, name, other)) ||
	    foldedtogether(run, name, other);
}

/*
 * Opens the input, or says why not and returns NULL.  A run that takes its
 * turn renames its input away before it renames the stripped text in,
 * so a run that is still to wait for its turn looks again once that
 * turn is over; a run that has its turn must not wait for itself.
 */
static FILE *
openinput(const struct run *run, const char *name, int waiting)
{
	FILE *in;
	int e;

	if ((in = openregular(run, name)) == NULL && waiting) {
		waitturn(run, tempname);
		in = openregular(run, name);
	}
	if (in == NULL) {
		e = errno;
		stop(name, cause(e),
		    "Invallid filename, or file does not exist.\nError in"
		    " openning the file ",
		    name, "\n");
		return NULL;
	}
	/* Taking the temporary file would remove an input that is it. */
	if (isinput(run, name, in, tempname)) {
		fclose(in);
		stop(name, "is the temporary file itself", "The file name \"",
		    tempname,
		    "\" is reserved by this program,\n"
		    "please rename your file.\n");
		return NULL;
	}
	return in;
}

static void
banner(void)
{
	printf("\n          Program     VARDLE\n");
	printf(
	    "          Purpose     Removes block comments from a text file\n");
	printf("          Version     %s\n\n", VARDLE_VERSION);
	printf("          Author      The vardle developers\n");
	printf("          Keeps       the original under the extension CMT\n");
	printf("                      and the stripped text under its own name"
	       "\n\n\n\n\n");
}

static void
report(const char *backup)
{
	printf("The commented source file is %s\n", backup);
	printf("The original file holds the source with comments removed.\n");
	printf("\n\n\n\n                  Thanks for using my software!\n");
	printf(
	    "                                  The vardle developers\n\n\n\n");
}

/*
 * Gives the stripped text the input's name: where the input was kept
 * under a second name (kept is 1) in place of the input, else where the
 * name is free.  Another user who may rename what lies in the current
 * directory can have put a file of theirs under the temporary name, and
 * only the file this run wrote and holds may take the input's place.
 * Where the system cannot make sure of that before the rename, another
 * file found under the input's name after it is put out again, the
 * input back from its backup name where that is still the input, so
 * that nothing of another's stays under the input's name.  Returns 0
 * once the input's name holds the stripped text, -1 when it does not.
 */
static int
putstripped(struct run *run, const char *name, const char *backup, int kept)
{
	int r;

	if ((r = puttemp(run, tempname, name, kept == 1)) != notours)
		return r;
	if (!isnoted(run, backup) || replacefile(run, backup, name) == -1)
		removefile(run, name);
	return -1;
}

/* What --help prints: the usage, and what a run does. */
static void
help(void)
{
	printf("usage: vardle [--] FILE...\n"
	       "Removes the block comments from each FILE in place and keeps "
	       "the original\n"
	       "under its backup name: FILE up to its first '.', then .CMT.\n"
	       "An existing backup is replaced only where it holds FILE's "
	       "text.\n\n"
	       "  --help     print this and exit\n"
	       "  --version  print the version and exit\n"
	       "  --         take what follows as file names, "
	       "\"-\" first or not\n");
}

[[noreturn]] static void
usage(void)
{
	printf("Invalid number of parameters.\n");
	printf("FORMAT: vardle fn.ft \n");
	printf("where:\n      fn.ft is the name of the file you want "
	       "comments");
	printf(" removed from.\n");
	fprintf(
	    stderr, "vardle: no file name given; vardle --help says more\n");
	exit(stopped);
}

/*
 * Only --help and --version are options, and only alone; a first "--"
 * ends the options.  Any other name, dash first or not, is a file's, as
 * it always was.  Returns where the file names begin in argv.
 */
static int
options(int argc, char *argv[])
{
	int first;

	if (argc == 2 && strcmp(argv[1], "--help") == 0) {
		help();
		exit(ok);
	}
	if (argc == 2 && strcmp(argv[1], "--version") == 0) {
		printf("vardle %s\n", VARDLE_VERSION);
		exit(ok);
	}
	first = argc > 1 && strcmp(argv[1], "--") == 0 ? 2 : 1;
	if (first >= argc)
		usage();
	return first;
}

/*
 * Whether the stripped text is the input's, written bytes long.  Where
 * a text file is its bytes the filter only drops bytes, so one as long
 * as the input is the input; the DOS rules change line ends too, and
 * there the texts are compared.  A length that cannot be told says no.
 */
static int
unchanged(const struct run *run, FILE *in, long long written)
{
	if (dostext())
		return holdsinput(run, in, NULL) == 1;
	return written >= 0 && written == ftello(in);
}

/*
 * A file already under the backup name may be the only copy of another
 * text: the original of a file of the same stem, or of this file before
 * an earlier run stripped it.  It is replaced only where it holds the
 * input's text, so that nothing is lost; where the stripped text is the
 * input's, as on a second run, nothing need change at all.  Else the run
 * stops with no file changed and none of its own left behind (where
 * the filesystem removes no open file, an empty one).  written is
 * how long the stripped text is.  Returns 1 when the swap is to go on,
 * 0 when there is nothing to do, -1 when the run stops.
 */
static int
backupfree(const struct run *run, FILE *in, const char *name,
    const char *backup, long long written)
{
	int same;

	if (holdsinput(run, in, backup) != 0)
		return 1;
	same = unchanged(run, in, written);
	emptytemp(run);
	droptemp(run, tempname);
	if (same)
		return 0;
	printf("The backup file %s holds another text,\n", backup);
	printf("please move it away first.\n");
	fprintf(stderr,
	    "vardle: %s: its backup %s holds another text; nothing "
	    "was changed\n",
	    name, backup);
	return -1;
}

/* Says why the swap failed, and where each text now is. */
static void
swapfailed(const char *name, const char *backup, int kept, int e)
{
	if (kept == -1)
		fprintf(stderr,
		    "vardle: %s: could not be kept as %s: %s; the stripped "
		    "text is in %s\n",
		    name, backup, cause(e), tempname);
	else if (e == EXDEV)
		fprintf(stderr,
		    "vardle: %s: lies on another filesystem than the current "
		    "directory; it is kept as %s, its stripped text is in "
		    "%s here\n",
		    name, backup, tempname);
	else
		fprintf(stderr,
		    "vardle: %s: could not take the stripped text: %s; it is "
		    "kept as %s, the stripped text is in %s\n",
		    name, cause(e), backup, tempname);
}

/*
 * The take step: waits for the turn on the temporary file, takes it and
 * opens the input once the turn has come; returns the input and sets
 * *tmp, or stops and returns NULL.  Runs in one directory share the
 * temporary file.
 * While this one waits, another may put its stripped text under the
 * same input name; taking turns means reading that, so the input is
 * opened again once the turn has come.  Nor is it held open while
 * waiting: on Windows a deleted file keeps its name while it is open,
 * and the run before would find its old backup still there when it
 * renames its input to it.  The input's rights are noted now for the
 * stripped text, which gets them only once it is no longer the
 * temporary file, which no one else may read or hold.
 */
static FILE *
take(struct run *run, const char *name, FILE **tmp)
{
	FILE *in;
	int e;

	if ((in = openinput(run, name, 1)) == NULL)
		return NULL;
	fclose(in);
	in = NULL;
	if ((*tmp = taketemp(run, tempname)) != NULL &&
	    (in = openinput(run, name, 0)) == NULL)
		return NULL;
	if (*tmp == NULL || noterights(run, in) == -1) {
		e = errno;
		if (in != NULL)
			fclose(in);
		stop(tempname,
		    e == EACCES || e == EROFS ? "cannot be made: the current "
						"directory must be writable" :
						cause(e),
		    tempfailed);
		return NULL;
	}
	/*
	 * Where the current directory keeps no modes, the stripped text
	 * would lie open to users the input keeps out, before any rename.
	 */
	if (exposed(run, name)) {
		fclose(in);
		emptytemp(run);
		droptemp(run, tempname);
		stop(tempname,
		    "the current directory keeps no modes: the text would be "
		    "open to users the input keeps out; strip it in a "
		    "directory of its own filesystem",
		    tempfailed);
		return NULL;
	}
	return in;
}

/*
 * Stops, returning -1, where the backup name is the input itself, which
 * would have the input deleted before it could be kept.  Where the
 * filesystem folds case, "my prog.cmt" has such a backup name.
 */
static int
ownbackup(const struct run *run, const char *name, FILE *in, const char *backup)
{
	if (!hasext(name, reserved) && !isinput(run, name, in, backup))
		return 0;
	stop(name,
	    hasext(name, reserved) ? "the extension CMT is kept for backups" :
				     "would be its own backup",
	    "The file extension \"CMT\" is reserved by this program,"
	    "\nplease rename your file.\n");
	return -1;
}

/*
 * The read step: the stripped text of in into tmp, which it closes;
 * sets *written to how long the text is and returns 0, or stops and
 * returns -1.  The filesystem takes the
 * text faster into room made ready for it, so room for the whole input
 * is set aside where that pays; what the stripped text leaves unused
 * goes back before the close.  A failed write may have found the disk
 * full: what was written goes, so that the file no longer holds the
 * room others need.  A short copy never takes the input's place.
 */
static int
readinto(
    struct run *run, const char *name, FILE *in, FILE *tmp, long long *written)
{
	int r, e;

	*written = -1;
	reserve(tmp, in);
	if ((r = stripcomments(in, tmp)) == 0) {
		unreserve(tmp);
		*written = ftello(tmp);
		r = closetemp(run, tmp) == EOF ? -1 : 0;
	}
	if (r == -1) {
		e = errno;
		emptytemp(run);
		stop(tempname, cause(e), "Error writing to temp file\n");
		return -1;
	}
	if (ferror(in)) {
		emptytemp(run);
		stop(name, cause(EIO), "Error reading the file ", name, "\n");
		return -1;
	}
	return 0;
}

/*
 * The keep, put and give steps; returns the run's status.  The input is
 * kept under the backup name, by a second name or where the filesystem
 * has none by a copy, before the stripped text takes its name, so that
 * the name never lacks a file for another to take: then the final
 * rename replaces it.  If the backup cannot be made, the input still
 * holds its name and the final rename fails on it.  On Windows the
 * input is moved to its backup name.  Once begun, the swap is not given
 * up halfway for a signal.
 */
static int
swap(struct run *run, const char *name, const char *backup)
{
	int kept, status = ok, e;

	holdsignals();
	removefile(run, backup);
	errno = 0;
	if ((kept = keepas(run, name, backup)) == -1)
		printf("Trouble renameing the file\n");
	e = errno;
	if (putstripped(run, name, backup, kept) == -1) {
		if (kept != -1)
			e = errno;
		printf("Trouble renameing the file\n");
		swapfailed(name, backup, kept, e);
		status = unfinished;
	} else if (giverights(run, name, tempname) == -1) {
		e = errno;
		printf("Trouble giving the file its mode\n");
		fprintf(stderr,
		    "vardle: %s: could not be given its mode: %s; it stays "
		    "0600\n",
		    name, cause(e));
		status = unfinished;
	}
	if (kept == -1)
		status = unfinished;
	return status;
}

/*
 * Strips one file, as a run of its own: whatever way the run ends, all
 * it opened, locked or took is let go of here before the next file's
 * run begins, and what it printed is out, so that a signal that ends
 * the process after it loses none of it.  The banner is left out where
 * it was printed already (quiet).  The run, and every directory it will
 * use, is made first: a swap of a directory for a link by someone who
 * may write to its parent is then never followed, however long the run
 * waits for its turn.
 */
static int
stripfile(const char *name, int quiet)
{
	const char *names[3];
	struct run *run;
	char *backup;
	FILE *in, *tmp;
	long long written;
	int status = stopped, r = 0;

	names[0] = name;
	names[1] = backup = newext(name, reserved);
	names[2] = tempname;
	if (backup == NULL || (run = newrun(names, 3)) == NULL) {
		free(backup);
		stop(name, strerror(ENOMEM), "Out of memory\n");
		return stopped;
	}
	catchsignals(run);

	if ((in = take(run, name, &tmp)) == NULL)
		goto end;
	if (!quiet)
		banner();
	if (ownbackup(run, name, in, backup) == -1 ||
	    readinto(run, name, in, tmp, &written) == -1 ||
	    (r = backupfree(run, in, name, backup, written)) == -1)
		goto end;
	fclose(in);
	in = NULL;
	report(backup);
	status = r == 0 ? ok : swap(run, name, backup);
end:
	if (in != NULL)
		fclose(in);
	fflush(stdout);
	endrun(run);
	free(backup);
	return status;
}

int
main(int argc, char *argv[])
{
	int first;

	openstdio();
	argv = arguments(&argc, argv);
	first = options(argc, argv);
	if (argc - first == 1)
		return stripfile(argv[first], oneofmany());
	/*
	 * Each file is stripped as a run of its own would strip it, one
	 * after another: nothing one run holds or knows of its file is left
	 * for the next.  The banner heads them.
	 */
	banner();
	return runeach(stripfile, argv, first, argc);
}
