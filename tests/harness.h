/*
 * What the end-to-end tests share: the program's messages, a scratch
 * directory per test, a way to run the built vardle in it, and the
 * files it leaves behind as a map from name to content.
 */
#ifndef VARDLE_HARNESS_H
#define VARDLE_HARNESS_H

#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

/*
 * Inline, so that they are made before any table of cases that uses them.
 */
inline const std::string usage =
    "Invalid number of parameters.\n"
    "FORMAT: vardle fn.ft \n"
    "where:\n"
    "      fn.ft is the name of the file you want comments removed from.\n";

inline const std::string banner =
    "\n"
    "          Program     VARDLE\n"
    "          Purpose     Removes block comments from a text file\n"
    "          Version     " VARDLE_VERSION "\n"
    "\n"
    "          Author      The vardle developers\n"
    "          Keeps       the original under the extension CMT\n"
    "                      and the stripped text under its own name\n"
    "\n\n\n\n";

inline const std::string reserved =
    "The file extension \"CMT\" is reserved by this program,\n"
    "please rename your file.\n";

inline const std::string tempreserved =
    "The file name \"t-e-m-p.$-$\" is reserved by this program,\n"
    "please rename your file.\n";

inline const std::string trouble = "Trouble renameing the file\n";
std::string backupheld(const std::string &backup);
inline const std::string writeerr = "Error writing to temp file\n";
inline const std::string tempfail =
    "Program error, probs openning the temp file\n";

std::string openfail(const std::string &name);
std::string report(const std::string &backup);
std::string readerr(const std::string &name);

/* The temporary file's name, and what marks a directory in a Tree. */
inline const std::string tmp = "t-e-m-p.$-$";
inline const std::string dirmark = "<dir>";

/*
 * Name -> content of every file below a directory.  Directories hold
 * dirmark, FIFOs "<fifo>" and symbolic links "<link TARGET>"; a tree
 * to lay out may also hold "<hard NAME>", a second name of NAME.
 */
using Tree = std::map<std::string, std::string>;

/* No test file comes near this; a file past it is read as "<runaway>". */
inline constexpr size_t runaway = 256u << 20;

#ifdef _WIN32
/* A UTF-8 test name in UTF-16; ED A0 80 and the like, lone surrogates. */
std::wstring widen(const std::string &s);
#endif
/* fopen(3) of a path in UTF-8, on Windows by its UTF-16 form. */
FILE *openpath(const std::string &path, const char *mode);
std::string slurp(const std::string &path);
/* Whether text is mark WHAT>, and if so what WHAT is. */
bool marked(const std::string &text, const char *mark, std::string &what);
void walk(const std::string &dir, const std::string &prefix, Tree &t);

/*
 * Compares texts too big for the line-by-line diff of a failed
 * EXPECT_EQ, which needs memory in the square of their length.
 */
testing::AssertionResult same(const std::string &got, const std::string &want);
/*
 * Expects got to hold every file of want with its text and nothing else,
 * counting the names that hold the wrong text and the names gone rather
 * than printing trees of many large files.
 */
void counted(const Tree &got, const Tree &want);

/* Text of at least n bytes, of bits drawn at random. */
std::string
pieces(std::mt19937 &rng, size_t n, const std::vector<std::string> &bits);
/* Text like C, thick with what the filter acts on, of at least n bytes. */
std::string ctext(std::mt19937 &rng, size_t n);
/* A name up to its first '.', as the backup name keeps it. */
std::string stem(const std::string &name);

/* What the reference machine makes of text. */
std::string strip(const std::string &text);

/*
 * What one run on name makes of the files in now, put in want, and the
 * status it ends with: the backup is replaced only where it holds the
 * input's text, a file with nothing to strip is left as it is, and a
 * run that would lose a text changes nothing.
 */
int serially(const Tree &now, const std::string &name, Tree &want);

struct Outcome {
	int status = -1; /* the exit status, or -1 if there was none */
	int signal = 0;  /* the signal that ended the run, if one did */
	std::string out, err;
};

/*
 * A run that has been started and not yet waited for.  On Windows proc
 * is its process handle and what it prints goes to the files outpath
 * and errpath; elsewhere pid and the pipes out and err are used.
 */
struct Child {
	pid_t pid = -1;
	int out = -1, err = -1;
	void *proc = nullptr;
	unsigned long error = 0; /* why Windows would not start it */
	std::string outpath, errpath;
};

/*
 * Starts vardle with args in dir.  A file-size limit of fsize bytes
 * (runaway when fsize is negative; SIGXFSZ ignored) makes writes past
 * it fail.
 */
Child start(const std::string &dir, const std::vector<std::string> &args,
    long long fsize = -1);
#ifndef _WIN32
/* Whom a run is started as: a user, a group and the groups beside it. */
struct Who {
	uid_t uid;
	gid_t gid;
	std::vector<gid_t> groups;
};

/* Starts vardle with args in dir as who. */
Child startas(const Who &who, const std::string &dir,
    const std::vector<std::string> &args);
/*
 * Starts vardle in dir under tool, a command that runs the program it
 * is given (strace, with the means to slow a call of the run's down).
 */
Child startunder(const std::vector<std::string> &tool, const std::string &dir,
    const std::vector<std::string> &args);

/*
 * Forks a process that ends when the test's process does, however that
 * ends: one left behind would keep the test's output open, and the test
 * runner, which reads it to its end, would wait for ever.  Returns as
 * fork(2) does.  On systems without a signal for a parent's death the
 * child is an ordinary one.
 */
pid_t helper();

/*
 * Makes the calling helper process who, keeping its tie to the test:
 * Linux cuts it on any change of user or group.  Returns false, the
 * process's users unknown, on failure.
 */
bool become(const Who &who);

/* Whether child pid has not yet ended; it is left to be waited for. */
bool alive(pid_t pid);

/*
 * Waits until process pid sleeps in a kernel function whose name holds
 * one of where (as /proc/PID/wchan tells; kernels name the same wait
 * differently: "fcntl_setlk" or "locks_lock_inode_wait" for a lock,
 * "wait_for_partner" for the open of a FIFO), for as long as it takes:
 * a wait for the event, never a guess at how long a loaded machine
 * takes.  False where the process ended first, or where the system
 * cannot tell.
 */
bool sleepsin(pid_t pid, std::initializer_list<const char *> where);
#endif
/* Waits for the run to end and gathers what it printed. */
Outcome finish(Child &r);
/* Starts, then finishes. */
Outcome vardle(const std::string &dir, const std::vector<std::string> &args,
    long long fsize = -1);
/*
 * Runs vardle in dir on the names, each consecutive names to a run, width
 * runs at a time, started in the order given; returns the runs' outcomes
 * in that order.
 */
std::vector<Outcome> together(const std::string &dir,
    const std::vector<std::string> &names, size_t width, size_t each = 1);

/* A fresh directory for each test, removed afterwards. */
class Scratch : public testing::Test {
      protected:
	std::string dir;

	void SetUp() override;
	void TearDown() override;
	std::string path(const std::string &n) const;
	void put(const std::string &name, const std::string &text);
	void lay(const Tree &t);
	Tree files() const;
	/*
	 * Lays out each of texts as a file of its own, runs vardle on them
	 * width at a time, and expects every run to print the full report
	 * and exit 0, and every file and backup to end as serial runs leave
	 * them, with nothing else left behind.
	 */
	void atonce(const std::vector<std::string> &texts, size_t width);
	/*
	 * Starts six runs at once in a directory of their own (or six files
	 * in runs of perrun names), rounds times, and kills each run with all
	 * its processes at a random moment; then expects every
	 * input's text to be under its name or its backup name, every run
	 * that ended by itself to have succeeded, and runs after them to
	 * succeed.  POSIX only.
	 */
	void killed(int rounds, unsigned seed, size_t perrun = 1);
};

/*
 * A row of an end-to-end table: what a run in a fresh directory is
 * given, what it must print and exit with, and every file it must
 * leave; the cause a failure gives on standard error is checked by its
 * form here and word for word by a table of causes.  What it needs of the filesystem beyond plain files, as the
 * filesystem test tells it, is in needs.
 */
struct Case {
	const char *name;
	Tree before;
	std::vector<std::string> args;
	int status;
	std::string out;
	Tree after;
	unsigned needs = 0;
};

/* A scratch directory that runs rows of a table. */
class Rows : public Scratch {
      protected:
	/*
	 * Lays out c's files in dir, runs vardle with its arguments, and
	 * expects its output, its cause on standard error, its status and
	 * the files it leaves.  With emptytempmay, where the filesystem
	 * removes no open file, an empty temporary file may stay behind a
	 * run that gives up.
	 */
	void run(const Case &c, bool emptytempmay = false);
};

/*
 * Whether err is what a run of that status says on standard error:
 * nothing after success, else a line "vardle: ..." for each file that
 * failed, the cause: one at least, files at most.
 */
bool onecause(const std::string &err, int status, size_t files = 1);

/* Failures name the case rather than dump its bytes. */
void PrintTo(const Case &c, std::ostream *os);

#endif
