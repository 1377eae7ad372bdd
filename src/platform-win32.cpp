#include "platform.h"

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <windows.h>

/*
 * Every open shares reading, writing and deleting: a run must be able
 * to rename a file that a waiting run still holds open.
 */
static const DWORD shareall =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

/* Gives the handle a binary stream; the stream owns it after. */
static FILE *
stream(HANDLE h, int flags, const char *mode)
{
	FILE *f;
	int fd;

	if ((fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags)) ==
	    -1) {
		CloseHandle(h);
		return NULL;
	}
	if ((f = _fdopen(fd, mode)) == NULL) {
		_close(fd);
		return NULL;
	}
	return f;
}

static int
same(const BY_HANDLE_FILE_INFORMATION *a, const BY_HANDLE_FILE_INFORMATION *b)
{
	return a->dwVolumeSerialNumber == b->dwVolumeSerialNumber &&
	    a->nFileIndexHigh == b->nFileIndexHigh &&
	    a->nFileIndexLow == b->nFileIndexLow;
}

/*
 * Fills fi for what name is, a link itself rather than its target when
 * follow is 0.  Returns 0, or -1 with GetLastError() telling why not.
 */
static int
nameinfo(const char *name, int follow, BY_HANDLE_FILE_INFORMATION *fi)
{
	DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
	HANDLE h;
	BOOL ok;

	if (!follow)
		flags |= FILE_FLAG_OPEN_REPARSE_POINT;
	/* No access asked: only the file's identity is wanted. */
	h = CreateFileA(name, 0, shareall, NULL, OPEN_EXISTING, flags, NULL);
	if (h == INVALID_HANDLE_VALUE)
		return -1;
	ok = GetFileInformationByHandle(h, fi);
	CloseHandle(h);
	return ok ? 0 : -1;
}

static HANDLE
handleof(FILE *f)
{
	return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
}

int
dostext(void)
{
	return 1;
}

FILE *
openregular(const char *name)
{
	BY_HANDLE_FILE_INFORMATION fi;
	HANDLE h;

	/*
	 * Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open;
	 * NUL, CON and COM1 open as character devices and pipes as pipes,
	 * and neither is a disk file.
	 */
	h = CreateFileA(name, GENERIC_READ, shareall, NULL, OPEN_EXISTING,
	    FILE_ATTRIBUTE_NORMAL, NULL);
	if (h == INVALID_HANDLE_VALUE)
		return NULL;
	if (GetFileType(h) != FILE_TYPE_DISK ||
	    !GetFileInformationByHandle(h, &fi) ||
	    (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
		CloseHandle(h);
		return NULL;
	}
	return stream(h, _O_RDONLY | _O_BINARY, "rb");
}

/*
 * The handle that holds the temporary file's lock.  It is never closed:
 * the lock has to outlast the stream, which is closed before the
 * renames, and Windows lets it go when the process ends, however it
 * ends.
 */
static HANDLE holder = INVALID_HANDLE_VALUE;

/*
 * Locks one byte far past any end the file will have, so that the lock
 * never stands in the way of this run's own reads and writes.
 */
static int
lockwait(HANDLE h)
{
	OVERLAPPED at;

	memset(&at, 0, sizeof at);
	at.Offset = 0;
	at.OffsetHigh = 0x7fffffff;
	if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at))
		return 0;
	/* Some network filesystems have no locks to give. */
	return GetLastError() == ERROR_NOT_SUPPORTED ||
		GetLastError() == ERROR_INVALID_FUNCTION ?
	    0 :
	    -1;
}

/*
 * Whether h, opened with FILE_FLAG_OPEN_REPARSE_POINT, is a file on a
 * disk and neither a directory nor a link; fills fi.
 */
static int
plainfile(HANDLE h, BY_HANDLE_FILE_INFORMATION *fi)
{
	return GetFileType(h) == FILE_TYPE_DISK &&
	    GetFileInformationByHandle(h, fi) &&
	    (fi->dwFileAttributes &
		(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

FILE *
taketemp(const char *name)
{
	BY_HANDLE_FILE_INFORMATION hf, nf;
	HANDLE h, w;

	/*
	 * As on POSIX: nothing is emptied before the lock is held, and the
	 * lock only counts on the file that still goes by the name.
	 */
	for (;;) {
		/*
		 * FILE_FLAG_OPEN_REPARSE_POINT opens a planted link itself,
		 * which is then refused, instead of whatever it points at.
		 */
		h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, shareall,
		    NULL, OPEN_ALWAYS,
		    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
		if (h == INVALID_HANDLE_VALUE)
			return NULL;
		if (!plainfile(h, &hf) || lockwait(h) == -1)
			break;
		if (nameinfo(name, 0, &nf) == -1) {
			if (GetLastError() != ERROR_FILE_NOT_FOUND)
				break;
		} else if (same(&nf, &hf)) {
			/* A second name would get another file overwritten. */
			if (!GetFileInformationByHandle(h, &hf) ||
			    hf.nNumberOfLinks != 1 || !SetEndOfFile(h) ||
			    !DuplicateHandle(GetCurrentProcess(), h,
				GetCurrentProcess(), &w, 0, FALSE,
				DUPLICATE_SAME_ACCESS))
				break;
			holder = h;
			return stream(w, _O_WRONLY | _O_BINARY, "wb");
		}
		CloseHandle(h);
	}
	CloseHandle(h);
	return NULL;
}

void
waitturn(const char *name)
{
	BY_HANDLE_FILE_INFORMATION fi;
	HANDLE h;

	h = CreateFileA(name, GENERIC_READ, shareall, NULL, OPEN_EXISTING,
	    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
	if (h == INVALID_HANDLE_VALUE)
		return;
	if (plainfile(h, &fi))
		(void)lockwait(h);
	CloseHandle(h);
}

int
samefile(FILE *f, const char *name)
{
	BY_HANDLE_FILE_INFORMATION a, b;

	if (!GetFileInformationByHandle(handleof(f), &a) ||
	    nameinfo(name, 1, &b) == -1)
		return 0;
	return same(&a, &b);
}

/* A file has one index whatever its spelling, so samefile() tells. */
int
onefile(const char *, const char *)
{
	return 0;
}

int
twonames(const char *, const char *)
{
	return 0;
}

int
notemode(FILE *)
{
	return 0;
}

int
givemode(void)
{
	return 0;
}

int
removefile(const char *name)
{
	return DeleteFileA(name) ? 0 : -1;
}

/*
 * Nothing is set aside here: the DOS rules may make the stripped text
 * longer than its input, and the gain has been measured on ext4 alone.
 */
void
reserve(FILE *, FILE *)
{
}

void
unreserve(FILE *)
{
}

int
renamenew(const char *from, const char *to)
{
	/*
	 * Neither MOVEFILE_REPLACE_EXISTING, so an existing name stays,
	 * nor MOVEFILE_COPY_ALLOWED, so nothing is copied across volumes.
	 */
	return MoveFileExA(from, to, 0) ? 0 : -1;
}

/*
 * Second names would need NTFS; the file moves, as the DOS sequence
 * has it.
 */
int
keepas(const char *name, const char *to)
{
	return renamenew(name, to) == 0 ? 0 : -1;
}

int
replacefile(const char *from, const char *to)
{
	return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) ? 0 : -1;
}

void *
alignedalloc(size_t n, size_t align)
{
	return _aligned_malloc(n, align);
}

void
alignedfree(void *p)
{
	_aligned_free(p);
}
