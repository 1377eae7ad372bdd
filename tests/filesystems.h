/*
 * The filesystems users keep text on, one row each: its name, how one is
 * mounted for a test on an image, directory or server of its own, and
 * the few traits it lacks that trying cannot show.  Every other trait is
 * found out on the mount by trying, and tests ask for traits, never for
 * names.  doc/filesystems.md's table follows these rows.
 */
#ifndef VARDLE_FILESYSTEMS_H
#define VARDLE_FILESYSTEMS_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <sys/types.h>

#include "harness.h"
#include "table.h"

/*
 * What a filesystem holds, beyond the needs of a table's rows, which
 * are the first bits.  Each is what a test may ask for.
 */
enum {
	countedlinks = 32, /* st_nlink counts a file's names */
	oneinode = 64,     /* a file's names share its inode number */
	owners = 128,
	modes = 256,
	noreplace = 512,        /* rename with RENAME_NOREPLACE */
	locks = 1024,           /* fcntl(2) locks of the open file */
	onelock = 2048,         /* one holder of an exclusive lock at a time */
	openrenames = 4096,     /* a file that is open may be renamed */
	noreuse = 8192,         /* no new file gets the number of one removed */
	norenumber = 16384,     /* nor that of one renamed */
	acls = 32768,           /* access lists, as Linux keeps them */
	reached = 65536,        /* another user can reach files here */
	manyrenames = 1u << 17, /* a mount takes any number of renames */
	holdsload = 1u << 18,   /* writes hold under many runs at once */
	afterkills = 1u << 19,  /* runs right after killed ones succeed */
};

/*
 * Why a filesystem that holds holds cannot run what needs needs: the
 * first trait it lacks, in words; "" where it holds them all.
 */
std::string lacking(unsigned holds, unsigned needs);
/* What holds holds, as one line for the test's log. */
std::string described(unsigned holds);
/* The traits of described() that holds lacks, alone. */
std::string missing(unsigned holds);

/* A filesystem mounted for one test: what ends it again. */
struct Mount {
	std::string top;  /* a scratch directory of the test's own */
	std::string mnt;  /* where it is mounted, below top */
	std::string base; /* where on the mount the tests' files go */
	int smbfeed = -1; /* what smbd reads, for as long as it is to run */
	bool etcbound = false; /* /etc/davfs2 has the test's own over it */
	bool runbound = false; /* /run has the test's own over it */
	bool davfs = false;    /* mounted by davfs2, whose daemon is apart */
	std::vector<pid_t> daemons; /* servers */
	pid_t fused = -1;           /* the FUSE daemon */
	bool mounted = false;
	int loopfd = -1;
};

struct Fs {
	const char *name;
	/* Mounts it on m.mnt, setting m.base; why not, or "". */
	std::string (*recipe)(Mount &m);
	/* Traits the probe may find here that do not hold all the time. */
	unsigned quirks;
};

/* Every filesystem the matrix mounts. */
extern const std::vector<Fs> filesystems;
/* Failures name the filesystem rather than dump its row. */
void PrintTo(const Fs &fs, std::ostream *os);

/*
 * Mounts fs below top, in the calling process's mount namespace, which
 * must be its own; why it cannot, or "".  Whatever was started or
 * mounted is in m, for unmountfs, whether or not it succeeded.
 */
std::string mountfs(Mount &m, const Fs &fs, const std::string &top);
/* Ends all that mountfs started, however far it came. */
void unmountfs(Mount &m);

/*
 * What the filesystem of dir holds, found out by trying in a directory
 * of its own below dir, less fs's quirks; false if it cannot try.
 */
bool probe(const std::string &dir, const Fs &fs, unsigned &holds);

/* A user that owns nothing here. */
inline const uid_t stranger = 12345;
/* The stranger, as a member of group too where that is not -1. */
Who as(gid_t group);
/*
 * Whether the shell command cmd succeeds when the stranger runs it,
 * as a member of group too where that is not -1.
 */
bool strangercan(const std::string &cmd, gid_t group = static_cast<gid_t>(-1));

/* Whether the shell command cmd succeeds, its output dropped. */
bool sh(const std::string &cmd);
/* Whether cmd is a command here. */
bool have(const char *cmd);

/*
 * Access lists as Linux keeps them, in the attribute's own bytes: a
 * version, then for each entry its kind, its rights and, for a named
 * user or group, the id.  Entries must come in the order of their
 * kinds and ids.
 */
enum {
	ownerentry = 1,
	userentry = 2,
	groupentry = 4,
	namedgroup = 8,
	maskentry = 16,
	otherentry = 32,
};

struct Entry {
	uint16_t tag, perm;
	uint32_t id;
};

std::string aclbytes(const std::vector<Entry> &entries);
/* Sets path's access list, or with dflt its default list; whether it took. */
bool setacl(const std::string &path, const std::vector<Entry> &entries,
    bool dflt = false);
/* path's access list as its bytes; "" for none. */
std::string getacl(const std::string &path);

#endif
