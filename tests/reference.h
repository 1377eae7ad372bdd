/*
 * The comment filter as the plainest character machine: read one
 * character, look one ahead, push it back, write one.  It is slow on
 * purpose; the fast filter must agree with it on every input.
 */
#ifndef VARDLE_REFERENCE_H
#define VARDLE_REFERENCE_H

#include <cstdio>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#endif

/*
 * An anonymous scratch file, read and written in binary.  The Windows C
 * library's tmpfile() may give two processes the same file, and tests
 * run side by side.
 */
inline FILE *
scratchfile()
{
#ifdef _WIN32
	static unsigned serial;
	char dir[MAX_PATH];
	DWORD n = GetTempPathA(sizeof dir, dir);

	for (int tries = 0; n > 0 && n < sizeof dir && tries < 100; tries++) {
		std::string name = std::string(dir) + "vardle-" +
		    std::to_string(_getpid()) + "-" + std::to_string(serial++);
		int fd = _open(name.c_str(),
		    _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY,
		    _S_IREAD | _S_IWRITE);
		if (fd != -1)
			return _fdopen(fd, "w+b");
	}
	return NULL;
#else
	return tmpfile();
#endif
}

/*
 * What filter(in, out) writes for text, through real scratch files.  A
 * failure of its own reads as a text no filter writes, so that a test
 * comparing it fails: "<no scratch file>", or "<read error>" where the
 * filter left the input in error.
 */
template <typename F>
std::string
through(const std::string &text, F filter)
{
	FILE *in = scratchfile(), *out = scratchfile();
	std::string got;
	bool bad;
	int c;

	if (in == NULL || out == NULL) {
		if (in != NULL)
			fclose(in);
		if (out != NULL)
			fclose(out);
		return "<no scratch file>";
	}
	fwrite(text.data(), 1, text.size(), in);
	rewind(in);
	filter(in, out);
	bad = ferror(in) != 0;
	rewind(out);
	while ((c = getc(out)) != EOF)
		got += static_cast<char>(c);
	fclose(in);
	fclose(out);
	return bad ? "<read error>" : got;
}

/* Returns 0 at the end of the input, -1 if a push-back or write failed. */
inline int
refstrip(FILE *in, FILE *out)
{
	int c, d, incomment = 0;

	while ((c = getc(in)) != EOF) {
		if (incomment) {
			/*
			 * A '*' looks at its follower, which another '*' may
			 * be, and pushes it back unless it closes.
			 */
			if (c == '*') {
				if ((d = getc(in)) == '/')
					incomment = 0;
				else if (d != EOF && ungetc(d, in) == EOF)
					return -1;
			}
			continue;
		}
		if (c == '/') {
			if ((d = getc(in)) == '*') {
				incomment = 1;
				continue;
			}
			if (d != EOF && ungetc(d, in) == EOF)
				return -1;
		}
		if (putc(c, out) == EOF)
			return -1;
	}
	return 0;
}

/*
 * What a DOS text-mode read makes of a file's bytes: CR LF is one LF, a
 * CR before anything else is kept, and the first Ctrl-Z ends the text.
 */
inline std::string
textread(const std::string &bytes)
{
	std::string s;

	for (size_t i = 0; i < bytes.size() && bytes[i] != '\x1a'; i++)
		if (!(bytes[i] == '\r' && i + 1 < bytes.size() &&
			bytes[i + 1] == '\n'))
			s += bytes[i];
	return s;
}

/* What a DOS text-mode write puts in the file: every LF as CR LF. */
inline std::string
textwrite(const std::string &text)
{
	std::string s;

	for (char c : text)
		if (c == '\n')
			s += "\r\n";
		else
			s += c;
	return s;
}

#endif
