/*
 * vardle: removes the block comments from one text file in place.  The
 * stripped text is written to a temporary file in the current
 * directory; then the untouched file is kept under the backup name (its
 * extension replaced by CMT) and the temporary file takes its name.
 *
 * Exit status: 0 after a complete run, 1 when the run stopped before any
 * name was changed, 2 when a rename of the final swap failed or the
 * stripped file could not be given the input's mode.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filter.h"
#include "platform.h"

static const char tempname[] = "t-e-m-p.$-$";
static const char reserved[] = "CMT";

enum { ok = 0, stopped = 1, renamefailed = 2 };

int hasext(const char *, const char *);
char *newext(const char *, const char *);

static void
stop(void)
{
	exit(stopped);
}

static char
fold(char c)
{
	return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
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
		if (fold(*p) != fold(*ext))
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
 * Opens the input, or says why not and stops.  A run that takes its
 * turn renames its input away before it renames the stripped text in,
 * so a run that is still to wait for its turn looks again once that
 * turn is over; a run that has its turn must not wait for itself.
 */
static FILE *
openinput(const char *name, int waiting)
{
	FILE *in;

	if ((in = openregular(name)) == NULL && waiting) {
		waitturn(tempname);
		in = openregular(name);
	}
	if (in == NULL) {
		printf("Invallid filename, or file does not exist.\nError in");
		printf(" openning the file %s\n", name);
		stop();
	}
	/*
	 * Taking the temporary file would remove an input that is it.  A
	 * second name of the input under the temporary name is no such
	 * thing: a run killed after the stripped text took its input's name
	 * may leave one, and taking it removes only that name.
	 */
	if ((samefile(in, tempname) && !twonames(name, tempname)) ||
	    onefile(name, tempname)) {
		printf("The file name \"%s\" is reserved by this program,\n",
		    tempname);
		printf("please rename your file.\n");
		stop();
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
putstripped(const char *name, const char *backup, int kept)
{
	int r;

	if ((r = puttemp(tempname, name, kept == 1)) != -2)
		return r;
	if (!isnoted(backup) || replacefile(backup, name) == -1)
		removefile(name);
	return -1;
}

int
main(int argc, char *argv[])
{
	const char *name, *names[3];
	char *backup;
	FILE *in = NULL, *tmp;
	int kept, status = ok;

	openstdio();
	argv = arguments(&argc, argv);
	if (argc != 2) {
		printf("Invalid number of parameters.\n");
		printf("FORMAT: vardle fn.ft \n");
		printf("where:\n      fn.ft is the name of the file you want "
		       "comments");
		printf(" removed from.\n");
		stop();
	}
	name = argv[1];

	/*
	 * Every directory the run will use is opened now, once: a swap of
	 * one for a link by someone who may write to its parent is then
	 * never followed, however long the run waits for its turn.
	 */
	if ((backup = newext(name, reserved)) == NULL) {
		printf("Out of memory\n");
		stop();
	}
	names[0] = name;
	names[1] = backup;
	names[2] = tempname;
	opendirs(names, 3);

	/*
	 * Runs in one directory share the temporary file and take turns on
	 * it.  While this one waits for its turn, another may put its
	 * stripped text under the same input name; taking turns means
	 * reading that, so the input is opened again once the turn has
	 * come.  Nor is it held open while waiting: on Windows a deleted
	 * file keeps its name while it is open, and the run before would
	 * find its old backup still there when it renames its input to it.
	 * The stripped text takes the place of the input, so it gets the
	 * input's access rights, but only once it is no longer the
	 * temporary file, which no one else may read or hold.
	 */
	fclose(openinput(name, 1));
	if ((tmp = taketemp(tempname)) != NULL)
		in = openinput(name, 0);
	if (tmp == NULL || notemode(in) == -1) {
		printf("Program error, probs openning the temp file\n");
		stop();
	}

	banner();

	/*
	 * A backup name that is the input itself would have the input
	 * deleted before it could be kept.  Where the filesystem folds
	 * case, "my prog.cmt" has such a backup name.  A second name of
	 * the input is no such thing: a run killed in the middle of a
	 * rename that makes a second name and removes the first leaves
	 * one, and removing it leaves the input as it was.
	 */
	if (hasext(name, reserved) ||
	    (samefile(in, backup) && !twonames(name, backup)) ||
	    onefile(name, backup)) {
		printf("The file extension \"CMT\" is reserved by this program,"
		       "\n");
		printf("please rename your file.\n");
		stop();
	}

	/*
	 * The filesystem takes the text faster into room made ready for
	 * it, so room for the whole input is set aside where that pays;
	 * what the stripped text leaves unused goes back before the close.
	 */
	reserve(tmp, in);
	stripcomments(in, tmp);

	/* A short copy must never take the place of the input. */
	if (ferror(in)) {
		printf("Error reading the file %s\n", name);
		stop();
	}
	fclose(in);
	if (fflush(tmp) == EOF || ferror(tmp)) {
		emptytemp();
		printf("Error writing to temp file\n");
		stop();
	}
	unreserve(tmp);
	if (closetemp(tmp) == EOF) {
		emptytemp();
		printf("Error writing to temp file\n");
		stop();
	}

	report(backup);

	/*
	 * Usually there is no old backup; a failure shows in the rename.
	 * The input is kept under the backup name, by a second name or
	 * where the filesystem has none by a copy, before the stripped text
	 * takes its name, so that the name never lacks a file for another
	 * to take: then the final rename replaces it.  If the backup cannot
	 * be made, the input still holds its name and the final rename
	 * fails on it.  On Windows the input is moved to its backup name.
	 */
	removefile(backup);
	if ((kept = keepas(name, backup)) == -1)
		printf("Trouble renameing the file\n");
	if (putstripped(name, backup, kept) == -1) {
		printf("Trouble renameing the file\n");
		status = renamefailed;
	} else {
		if (givemode() == -1) {
			printf("Trouble giving the file its mode\n");
			status = renamefailed;
		}
		droptemp(tempname);
	}
	if (kept == -1)
		status = renamefailed;
	free(backup);
	return status;
}
