#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <string>
#include <vector>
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

/*
 * Names.  The program holds each name as UTF-8 in a char *, as typed in
 * UTF-16 on the command line; every file call here takes it back to
 * UTF-16, so that the file named is the file changed.  A character
 * outside the ANSI code page is never turned into '?' or a look-alike
 * (best fit: Ω into O), which would name another file.  A lone
 * surrogate, which UTF-16 names may hold and UTF-8 cannot, is kept in
 * UTF-8's generalised form (WTF-8), which the conversion back refuses:
 * such a name opens nothing at all.
 */

/* Returns s as UTF-8, lone surrogates as three bytes each; NULL when out of memory. */
static char *
wtf8(const wchar_t *s)
{
	size_t n = wcslen(s), i, k = 0;
	char *u;

	if ((u = static_cast<char *>(malloc(n * 3 + 1))) == NULL)
		return NULL;
	for (i = 0; i < n; i++) {
		unsigned long c = s[i];
		if (c >= 0xd800 && c < 0xdc00 && i + 1 < n &&
		    s[i + 1] >= 0xdc00 && s[i + 1] < 0xe000)
			c = 0x10000 + ((c - 0xd800) << 10) + (s[++i] - 0xdc00);
		if (c < 0x80)
			u[k++] = static_cast<char>(c);
		else if (c < 0x800) {
			u[k++] = static_cast<char>(0xc0 | (c >> 6));
			u[k++] = static_cast<char>(0x80 | (c & 0x3f));
		} else if (c < 0x10000) {
			u[k++] = static_cast<char>(0xe0 | (c >> 12));
			u[k++] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
			u[k++] = static_cast<char>(0x80 | (c & 0x3f));
		} else {
			u[k++] = static_cast<char>(0xf0 | (c >> 18));
			u[k++] = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
			u[k++] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
			u[k++] = static_cast<char>(0x80 | (c & 0x3f));
		}
	}
	u[k] = '\0';
	return u;
}

/*
 * Returns the UTF-8 name s in UTF-16, in storage of its own, or NULL
 * when it is not strict UTF-8 (an overlong form, a surrogate, past
 * U+10FFFF) or there is no memory.
 */
static wchar_t *
utf16(const char *s)
{
	const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
	size_t n = strlen(s), i = 0, k = 0;
	wchar_t *w;

	if ((w = static_cast<wchar_t *>(malloc((n + 1) * sizeof *w))) == NULL)
		return NULL;
	while (i < n) {
		unsigned long c = p[i], min;
		size_t more, j;
		if (c < 0x80)
			more = 0, min = 0;
		else if ((c & 0xe0) == 0xc0)
			more = 1, min = 0x80, c &= 0x1f;
		else if ((c & 0xf0) == 0xe0)
			more = 2, min = 0x800, c &= 0x0f;
		else if ((c & 0xf8) == 0xf0)
			more = 3, min = 0x10000, c &= 0x07;
		else
			break;
		if (i + more >= n + (more == 0))
			break;
		for (j = 1; j <= more && (p[i + j] & 0xc0) == 0x80; j++)
			c = (c << 6) | (p[i + j] & 0x3f);
		if (j <= more || c < min || c > 0x10ffff ||
		    (c >= 0xd800 && c < 0xe000))
			break;
		i += more + 1;
		if (c >= 0x10000) {
			w[k++] = static_cast<wchar_t>(
			    0xd800 + ((c - 0x10000) >> 10));
			w[k++] = static_cast<wchar_t>(
			    0xdc00 + ((c - 0x10000) & 0x3ff));
		} else
			w[k++] = static_cast<wchar_t>(c);
	}
	if (i < n) {
		free(w);
		SetLastError(ERROR_INVALID_NAME);
		return NULL;
	}
	w[k] = L'\0';
	return w;
}

/*
 * Returns the name as a path that the wide calls take whatever its
 * length: made absolute (as the system would read it) and given the
 * \\?\ prefix, which lifts the limit of 260 characters on every
 * Windows.  A device (\\.\NUL) is left as it is.  NULL, with the
 * error set, when the name is no UTF-8 or there is no memory.
 */
static wchar_t *
wide(const char *name)
{
	wchar_t *w, *full;
	DWORD n, got;

	if ((w = utf16(name)) == NULL)
		return NULL;
	if (wcsncmp(w, L"\\\\?\\", 4) == 0 ||
	    (n = GetFullPathNameW(w, 0, NULL, NULL)) == 0)
		return w;
	if ((full = static_cast<wchar_t *>(malloc((n + 8) * sizeof *full))) ==
	    NULL) {
		free(w);
		return NULL;
	}
	/* Room before the path for the longest prefix, \\?\UNC\ less \\. */
	got = GetFullPathNameW(w, n, full + 6, NULL);
	free(w);
	if (got == 0 || got >= n) {
		free(full);
		return NULL;
	}
	if (wcsncmp(full + 6, L"\\\\.\\", 4) == 0)
		return static_cast<wchar_t *>(
		    memmove(full, full + 6, (got + 1) * sizeof *full));
	if (wcsncmp(full + 6, L"\\\\", 2) == 0) {
		memcpy(full, L"\\\\?\\UNC", 7 * sizeof *full);
		return full;
	}
	memcpy(full + 2, L"\\\\?\\", 4 * sizeof *full);
	return static_cast<wchar_t *>(
	    memmove(full, full + 2, (got + 5) * sizeof *full));
}

/* The console's code page, put back when the program ends. */
static UINT console;

static void
restoreconsole(void)
{
	SetConsoleOutputCP(console);
}

char **
arguments(int *argc, char **argv)
{
	wchar_t **w;
	char **a;
	DWORD mode;
	int n, i;

	/*
	 * Messages are printed in UTF-8, names and all; a console is told
	 * so for as long as the program runs.
	 */
	if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) &&
	    (console = GetConsoleOutputCP()) != CP_UTF8 &&
	    SetConsoleOutputCP(CP_UTF8))
		atexit(restoreconsole);
	if ((w = CommandLineToArgvW(GetCommandLineW(), &n)) == NULL)
		return argv;
	if ((a = static_cast<char **>(
		 calloc(static_cast<size_t>(n) + 1, sizeof *a))) == NULL) {
		LocalFree(w);
		return argv;
	}
	for (i = 0; i < n; i++)
		if ((a[i] = wtf8(w[i])) == NULL) {
			LocalFree(w);
			return argv;
		}
	LocalFree(w);
	*argc = n;
	return a;
}

static int
same(const BY_HANDLE_FILE_INFORMATION *a, const BY_HANDLE_FILE_INFORMATION *b)
{
	return a->dwVolumeSerialNumber == b->dwVolumeSerialNumber &&
	    a->nFileIndexHigh == b->nFileIndexHigh &&
	    a->nFileIndexLow == b->nFileIndexLow;
}

/* CreateFileW on the name, shared as every open here is. */
static HANDLE
openw(const char *name, DWORD access, DWORD how, DWORD flags)
{
	wchar_t *w;
	HANDLE h;

	if ((w = wide(name)) == NULL)
		return INVALID_HANDLE_VALUE;
	h = CreateFileW(w, access, shareall, NULL, how, flags, NULL);
	free(w);
	return h;
}

/* errno for what GetLastError() says, as a POSIX system would say it. */
static int
winerrno(void)
{
	switch (GetLastError()) {
	case ERROR_FILE_NOT_FOUND:
	case ERROR_PATH_NOT_FOUND:
	case ERROR_INVALID_NAME:
		return ENOENT;
	case ERROR_ACCESS_DENIED:
	case ERROR_SHARING_VIOLATION:
	case ERROR_LOCK_VIOLATION:
		return EACCES;
	case ERROR_FILE_EXISTS:
	case ERROR_ALREADY_EXISTS:
		return EEXIST;
	case ERROR_DISK_FULL:
	case ERROR_HANDLE_DISK_FULL:
		return ENOSPC;
	case ERROR_NOT_SAME_DEVICE:
		return EXDEV;
	case ERROR_WRITE_PROTECT:
		return EROFS;
	default:
		return EIO;
	}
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
	h = openw(name, 0, OPEN_EXISTING, flags);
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

/*
 * What a run knows of its file here: the handle that holds the
 * temporary file's lock, closed only by endrun() (the lock has to
 * outlast the stream, which is closed before the renames, and Windows
 * lets it go when the process ends, however it ends); the stream until
 * closetemp(); and which file the input is, for isnoted().  Names are
 * taken by their full paths, as typed, each time: no directory is
 * opened.
 */
struct run {
	HANDLE holder;
	FILE *temp;
	BY_HANDLE_FILE_INFORMATION noted;
};

struct run *
newrun(const char *const[], int)
{
	struct run *r;

	if ((r = static_cast<struct run *>(calloc(1, sizeof *r))) != NULL)
		r->holder = INVALID_HANDLE_VALUE;
	return r;
}

int
dostext(void)
{
	return 1;
}

void
openstdio(void)
{
	int fd;

	/*
	 * A file opened while a standard stream is closed would get its
	 * number, and the messages would be written into it.
	 */
	for (fd = 0; fd < 3; fd++)
		if (_get_osfhandle(fd) == -1 &&
		    _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY) != fd)
			_exit(1);
}

/*
 * Whether h, opened with FILE_FLAG_OPEN_REPARSE_POINT, is a symbolic
 * link or a junction rather than a file; other reparse points (files
 * kept in the cloud, deduplicated ones) are files.
 */
static int
islink(HANDLE h)
{
	FILE_ATTRIBUTE_TAG_INFO t;

	if (!GetFileInformationByHandleEx(
		h, FileAttributeTagInfo, &t, sizeof t))
		return 1;
	return (t.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
	    (t.ReparseTag == IO_REPARSE_TAG_SYMLINK ||
		t.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
}

FILE *
openregular(const struct run *, const char *name)
{
	BY_HANDLE_FILE_INFORMATION fi;
	HANDLE h;

	/*
	 * A link is refused as it stands, as on POSIX.  Without
	 * FILE_FLAG_BACKUP_SEMANTICS a directory does not open; NUL, CON
	 * and COM1 open as character devices and pipes as pipes, and
	 * neither is a disk file.
	 */
	h = openw(name, GENERIC_READ, OPEN_EXISTING,
	    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
	if (h == INVALID_HANDLE_VALUE) {
		errno = winerrno();
		/* A directory opens only for its identity. */
		if (nameinfo(name, 0, &fi) == 0 &&
		    (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
			errno = EISDIR;
		return NULL;
	}
	if (GetFileType(h) == FILE_TYPE_DISK && !islink(h) &&
	    GetFileInformationByHandle(h, &fi) &&
	    (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
		/* A file of another kind of reparse point is opened as such. */
		CloseHandle(h);
		h = openw(
		    name, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
		if (h == INVALID_HANDLE_VALUE) {
			errno = winerrno();
			return NULL;
		}
	}
	if (GetFileType(h) != FILE_TYPE_DISK || islink(h) ||
	    !GetFileInformationByHandle(h, &fi) ||
	    (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
		errno = GetFileType(h) == FILE_TYPE_DISK && islink(h) ? ELOOP :
									EINVAL;
		CloseHandle(h);
		return NULL;
	}
	return stream(h, _O_RDONLY | _O_BINARY, "rb");
}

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
taketemp(struct run *r, const char *name)
{
	BY_HANDLE_FILE_INFORMATION hf, nf;
	HANDLE h, w;

	/*
	 * Nothing is emptied before the lock is held, and the lock only
	 * counts on the file that still goes by the name.  A leftover with
	 * one name is emptied and taken: Windows judges no owners here.
	 */
	for (;;) {
		/*
		 * FILE_FLAG_OPEN_REPARSE_POINT opens a planted link itself,
		 * which is then refused, instead of whatever it points at.
		 */
		h = openw(name, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS,
		    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
		if (h == INVALID_HANDLE_VALUE) {
			errno = winerrno();
			return NULL;
		}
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
			r->holder = h;
			return r->temp = stream(w, _O_WRONLY | _O_BINARY, "wb");
		}
		CloseHandle(h);
	}
	errno = EINVAL;
	CloseHandle(h);
	return NULL;
}

void
waitturn(const struct run *, const char *name)
{
	BY_HANDLE_FILE_INFORMATION fi;
	HANDLE h;

	h = openw(name, GENERIC_READ, OPEN_EXISTING,
	    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
	if (h == INVALID_HANDLE_VALUE)
		return;
	if (plainfile(h, &fi))
		(void)lockwait(h);
	CloseHandle(h);
}

int
leadsto(const struct run *, FILE *f, const char *name)
{
	BY_HANDLE_FILE_INFORMATION a, b;

	if (!GetFileInformationByHandle(handleof(f), &a) ||
	    nameinfo(name, 1, &b) == -1)
		return 0;
	return same(&a, &b);
}

/* A file has one index whatever its spelling, so leadsto() tells. */
int
foldedtogether(const struct run *, const char *, const char *)
{
	return 0;
}

int
secondname(const struct run *, const char *, const char *)
{
	return 0;
}

int
noterights(struct run *r, FILE *from)
{
	return GetFileInformationByHandle(handleof(from), &r->noted) ? 0 : -1;
}

/* Whether name, not followed, is an entry of the held file. */
static int
isheld(const struct run *r, const char *name)
{
	BY_HANDLE_FILE_INFORMATION a, b;

	return r->holder != INVALID_HANDLE_VALUE &&
	    GetFileInformationByHandle(r->holder, &a) &&
	    nameinfo(name, 0, &b) == 0 && same(&a, &b);
}

int
isnoted(const struct run *r, const char *name)
{
	BY_HANDLE_FILE_INFORMATION b;

	return nameinfo(name, 1, &b) == 0 && same(&r->noted, &b);
}

int
closetemp(struct run *r, FILE *f)
{
	r->temp = NULL;
	return fclose(f);
}

int
exposed(const struct run *, const char *)
{
	return 0;
}

int
giverights(struct run *r, const char *, const char *temp)
{
	droptemp(r, temp);
	return 0;
}

void
emptytemp(const struct run *r)
{
	LARGE_INTEGER zero;

	zero.QuadPart = 0;
	if (r->holder != INVALID_HANDLE_VALUE &&
	    SetFilePointerEx(r->holder, zero, NULL, FILE_BEGIN))
		(void)SetEndOfFile(r->holder);
}

int
removefile(const struct run *, const char *name)
{
	wchar_t *w = wide(name);
	BOOL ok = w != NULL && DeleteFileW(w);

	free(w);
	return ok ? 0 : -1;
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

static int
move(const char *from, const char *to, DWORD how)
{
	wchar_t *f = wide(from), *t = f != NULL ? wide(to) : NULL;
	BOOL ok = t != NULL && MoveFileExW(f, t, how);

	free(f);
	free(t);
	return ok ? 0 : -1;
}

static int
renamenew(const char *from, const char *to)
{
	/*
	 * Neither MOVEFILE_REPLACE_EXISTING, so an existing name stays,
	 * nor MOVEFILE_COPY_ALLOWED, so nothing is copied across volumes.
	 * MOVEFILE_WRITE_THROUGH returns once the move is on the storage.
	 */
	return move(from, to, MOVEFILE_WRITE_THROUGH);
}

/*
 * Second names would need NTFS; the file moves, as the DOS sequence
 * has it.
 */
int
keepas(struct run *, const char *name, const char *to)
{
	return renamenew(name, to) == 0 ? 0 : -1;
}

int
replacefile(const struct run *, const char *from, const char *to)
{
	return move(
	    from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

/*
 * Access lists, which say who may rename what in a directory, are not
 * judged on Windows (README): the file under temp is renamed as it is.
 */
int
puttemp(struct run *r, const char *temp, const char *to, int replace)
{
	/* The text is on the storage before it takes the name. */
	if (r->holder == INVALID_HANDLE_VALUE || !FlushFileBuffers(r->holder))
		return -1;
	return (replace ? replacefile(r, temp, to) : renamenew(temp, to)) == 0 ?
	    0 :
	    -1;
}

/*
 * Marks the file to go once its last handle, the holder, is closed by
 * endrun() or as the process ends: the name stays taken, and held,
 * until then.
 */
void
droptemp(const struct run *r, const char *temp)
{
	FILE_DISPOSITION_INFO gone = { TRUE };
	HANDLE h;

	if (!isheld(r, temp))
		return;
	h = openw(temp, DELETE, OPEN_EXISTING,
	    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
	if (h == INVALID_HANDLE_VALUE)
		return;
	(void)SetFileInformationByHandle(
	    h, FileDispositionInfo, &gone, sizeof gone);
	CloseHandle(h);
}

/* Reads n bytes at off from h; how many it got, or -1. */
static long
readat(HANDLE h, void *p, DWORD n, long long off)
{
	OVERLAPPED at;
	DWORD got;

	memset(&at, 0, sizeof at);
	at.Offset = static_cast<DWORD>(off);
	at.OffsetHigh = static_cast<DWORD>(off >> 32);
	if (!ReadFile(h, p, n, &got, &at))
		return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
	return static_cast<long>(got);
}

/* Whether a and b hold one text, read in full: 1, 0, or -1. */
static int
sametexts(HANDLE a, HANDLE b)
{
	static unsigned char x[1 << 16], y[1 << 16];
	LARGE_INTEGER sa, sb;
	long long at;
	long n;

	if (!GetFileSizeEx(a, &sa) || !GetFileSizeEx(b, &sb))
		return -1;
	if (sa.QuadPart != sb.QuadPart)
		return 0;
	for (at = 0; at < sa.QuadPart; at += n) {
		if ((n = readat(a, x, sizeof x, at)) <= 0 ||
		    readat(b, y, static_cast<DWORD>(n), at) != n)
			return -1;
		if (memcmp(x, y, static_cast<size_t>(n)) != 0)
			return 0;
	}
	return 1;
}

int
holdsinput(const struct run *r, FILE *in, const char *name)
{
	BY_HANDLE_FILE_INFORMATION fi;
	HANDLE h;
	int is;

	if (name == NULL)
		return r->holder != INVALID_HANDLE_VALUE &&
		    sametexts(handleof(in), r->holder) == 1;
	if (nameinfo(name, 0, &fi) == -1)
		return GetLastError() == ERROR_FILE_NOT_FOUND ? -1 : 0;
	if ((fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
		return -1;
	if ((fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
		return 0;
	h = openw(name, GENERIC_READ, OPEN_EXISTING,
	    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
	if (h == INVALID_HANDLE_VALUE)
		return 0;
	is =
	    GetFileType(h) == FILE_TYPE_DISK && sametexts(handleof(in), h) == 1;
	CloseHandle(h);
	return is;
}

/*
 * The run whose file Ctrl-C empties, which the handler has no other way
 * to reach; swapping is set once the swap has begun, when the held file
 * is no one's to empty any more.
 */
static const struct run *caught;
static volatile LONG swapping;

static BOOL WINAPI
onctrl(DWORD)
{
	if (swapping)
		return TRUE;
	if (caught != NULL)
		emptytemp(caught);
	ExitProcess(STATUS_CONTROL_C_EXIT);
}

void
catchsignals(const struct run *r)
{
	caught = r;
	SetConsoleCtrlHandler(onctrl, TRUE);
}

void
holdsignals(void)
{
	swapping = 1;
}

void
endrun(struct run *r)
{
	caught = NULL;
	if (r->temp != NULL)
		fclose(r->temp);
	if (r->holder != INVALID_HANDLE_VALUE)
		CloseHandle(r->holder);
	free(r);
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

/* The environment's mark of a process that strips one file of many. */
static const wchar_t manymark[] = L"VARDLE_ONE_OF_MANY";

/*
 * Appends s to the command line c as one argument that the child's
 * CommandLineToArgvW() gives back unchanged: in quotes, each run of
 * backslashes doubled where a quote or the closing quote follows it.
 */
static void
quote(std::wstring &c, const wchar_t *s)
{
	size_t slashes = 0;

	if (!c.empty())
		c += L' ';
	c += L'"';
	for (; *s != L'\0'; s++) {
		if (*s == L'\\') {
			slashes++;
			continue;
		}
		c.append(*s == L'"' ? 2 * slashes + 1 : slashes, L'\\');
		slashes = 0;
		c += *s;
	}
	c.append(2 * slashes, L'\\');
	c += L'"';
}

/*
 * The child is this program again, given "--" and the name as the
 * command line held it, so that it reads exactly what a run of its own
 * would; its standard handles are this process's.
 */
static DWORD
spawn(const wchar_t *exe, const wchar_t *name)
{
	std::wstring c;
	STARTUPINFOW si;
	PROCESS_INFORMATION pi;
	DWORD code = 1;
	int i;

	quote(c, exe);
	c += L" --";
	quote(c, name);
	memset(&si, 0, sizeof si);
	si.cb = sizeof si;
	si.dwFlags = STARTF_USESTDHANDLES;
	si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
	si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
	si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
	for (i = 0; i < 3; i++)
		SetHandleInformation((&si.hStdInput)[i], HANDLE_FLAG_INHERIT,
		    HANDLE_FLAG_INHERIT);
	if (!CreateProcessW(
		exe, &c[0], NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi))
		return static_cast<DWORD>(-1);
	if (WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0 ||
	    !GetExitCodeProcess(pi.hProcess, &code))
		code = 2;
	CloseHandle(pi.hThread);
	CloseHandle(pi.hProcess);
	return code;
}

int
runeach(int (*)(const char *, int), char **argv, int first, int argc)
{
	wchar_t **w;
	std::vector<wchar_t> exe(32768);
	DWORD code;
	int status = 0, n, i;

	if ((w = CommandLineToArgvW(GetCommandLineW(), &n)) == NULL ||
	    n != argc ||
	    GetModuleFileNameW(NULL, exe.data(),
		static_cast<DWORD>(exe.size())) >= exe.size() ||
	    !SetEnvironmentVariableW(manymark, L"1")) {
		fprintf(
		    stderr, "vardle: could not start a run for each file\n");
		return 1;
	}
	for (i = first; i < argc; i++) {
		fflush(NULL);
		if ((code = spawn(exe.data(), w[i])) ==
		    static_cast<DWORD>(-1)) {
			errno = winerrno();
			fprintf(stderr,
			    "vardle: %s: could not be stripped: %s\n", argv[i],
			    strerror(errno));
			code = 1;
		} else if (code > 2) {
			/* Ended as by a signal: so ends this run too. */
			fflush(NULL);
			ExitProcess(code);
		}
		if (static_cast<int>(code) > status)
			status = static_cast<int>(code);
	}
	LocalFree(w);
	return status;
}

int
oneofmany(void)
{
	return GetEnvironmentVariableW(manymark, NULL, 0) != 0;
}
