#include "harness.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <windows.h>

namespace fs = std::filesystem;

/*
 * Test names are UTF-8, as the program holds them; a lone surrogate,
 * which a Windows name may hold, is written in UTF-8's generalised
 * form (three bytes, ED A0 80 for U+D800), and made back into it here.
 */
std::wstring
widen(const std::string &s)
{
	std::wstring w;

	for (size_t i = 0; i < s.size();) {
		unsigned char b = static_cast<unsigned char>(s[i]);
		size_t more = b < 0x80 ? 0 : b < 0xe0 ? 1 : b < 0xf0 ? 2 : 3;
		unsigned long c = more == 0 ? b :
		    more == 1               ? b & 0x1fu :
		    more == 2               ? b & 0x0fu :
					      b & 0x07u;
		for (size_t j = 1; j <= more && i + j < s.size(); j++)
			c = (c << 6) |
			    (static_cast<unsigned char>(s[i + j]) & 0x3fu);
		i += more + 1;
		if (c >= 0x10000) {
			w += static_cast<wchar_t>(
			    0xd800 + ((c - 0x10000) >> 10));
			w += static_cast<wchar_t>(
			    0xdc00 + ((c - 0x10000) & 0x3ff));
		} else
			w += static_cast<wchar_t>(c);
	}
	return w;
}

FILE *
openpath(const std::string &path, const char *mode)
{
	return _wfopen(widen(path).c_str(), widen(mode).c_str());
}

void
walk(const std::string &dir, const std::string &prefix, Tree &t)
{
	std::error_code ec;

	for (const fs::directory_entry &e :
	    fs::directory_iterator(fs::u8path(dir), ec)) {
		std::string n = e.path().filename().u8string();
		if (e.is_directory(ec)) {
			t[prefix + n] = dirmark;
			walk(e.path().u8string(), prefix + n + "/", t);
		} else
			t[prefix + n] = slurp(e.path().u8string());
	}
}

/* The program sits in the build directory, one above the tests. */
static std::string
program()
{
	char self[MAX_PATH];
	DWORD n = GetModuleFileNameA(NULL, self, sizeof self);
	std::string p(self, n < sizeof self ? n : 0);

	return p.substr(0, p.find_last_of("\\/")) + "\\..\\vardle.exe";
}

static HANDLE
inheritable(const std::string &path, DWORD access, DWORD how)
{
	SECURITY_ATTRIBUTES sa = { sizeof sa, NULL, TRUE };

	return CreateFileA(path.c_str(), access,
	    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, how,
	    FILE_ATTRIBUTE_NORMAL, NULL);
}

/*
 * What a run prints goes to files beside the scratch directory, not
 * into it, and not through pipes that a waiting run could fill.  There
 * is no file-size limit here; fsize is not used.
 */
Child
start(const std::string &dir, const std::vector<std::string> &args, long long)
{
	static unsigned serial;
	Child r;
	std::string cmd = "\"" + program() + "\"";
	std::string base = dir + ".run" + std::to_string(serial++);
	STARTUPINFOW si;
	PROCESS_INFORMATION pi;
	HANDLE in, out, err;

	for (const std::string &a : args)
		cmd += " \"" + a + "\"";
	std::wstring wcmd = widen(cmd);
	r.outpath = base + ".out";
	r.errpath = base + ".err";
	in = inheritable("NUL", GENERIC_READ, OPEN_EXISTING);
	out = inheritable(r.outpath, GENERIC_WRITE, CREATE_ALWAYS);
	err = inheritable(r.errpath, GENERIC_WRITE, CREATE_ALWAYS);

	ZeroMemory(&si, sizeof si);
	si.cb = sizeof si;
	si.dwFlags = STARTF_USESTDHANDLES;
	si.hStdInput = in;
	si.hStdOutput = out;
	si.hStdError = err;
	/*
	 * Wine now and then fails to start a process while many are
	 * starting; a second try starts it.  What the run then does is
	 * tested as ever.
	 */
	for (int tries = 0; tries < 3 && r.proc == nullptr; tries++) {
		if (tries > 0)
			Sleep(100);
		if (in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE &&
		    err != INVALID_HANDLE_VALUE &&
		    CreateProcessW(NULL, wcmd.data(), NULL, NULL, TRUE, 0, NULL,
			widen(dir).c_str(), &si, &pi)) {
			CloseHandle(pi.hThread);
			r.proc = pi.hProcess;
			r.pid = static_cast<pid_t>(pi.dwProcessId);
		} else
			r.error = GetLastError();
	}
	for (HANDLE h : { in, out, err })
		if (h != INVALID_HANDLE_VALUE)
			CloseHandle(h);
	return r;
}

Outcome
finish(Child &r)
{
	Outcome o;
	DWORD code;

	if (r.proc == nullptr) {
		ADD_FAILURE() << "vardle was not started, error " << r.error;
		return o;
	}
	/* A run that hangs is ended, and fails its test. */
	if (WaitForSingleObject(r.proc, 60000) != WAIT_OBJECT_0) {
		ADD_FAILURE() << "vardle did not end";
		TerminateProcess(r.proc, 255);
		WaitForSingleObject(r.proc, INFINITE);
	} else if (GetExitCodeProcess(r.proc, &code))
		o.status = static_cast<int>(code);
	CloseHandle(r.proc);
	r.proc = nullptr;
	o.out = slurp(r.outpath);
	o.err = slurp(r.errpath);
	DeleteFileA(r.outpath.c_str());
	DeleteFileA(r.errpath.c_str());
	return o;
}

void
Scratch::SetUp()
{
	static unsigned serial;
	std::error_code ec;
	fs::path base = fs::temp_directory_path(ec);

	ASSERT_FALSE(ec) << ec.message();
	for (;;) {
		fs::path p = base /
		    ("vardle-e2e-" + std::to_string(GetCurrentProcessId()) +
			"-" + std::to_string(serial++));
		if (fs::create_directory(p, ec)) {
			dir = p.string();
			return;
		}
		ASSERT_FALSE(ec) << ec.message();
	}
}

void
Scratch::TearDown()
{
	std::error_code ec;

	fs::remove_all(fs::u8path(dir), ec);
	if (ec)
		ADD_FAILURE()
		    << "cannot remove " << dir << ": " << ec.message();
}

void
Scratch::lay(const Tree &t)
{
	std::string what;

	/* In name order a directory comes before what it holds. */
	for (const auto &[name, text] : t) {
		if (text == dirmark)
			ASSERT_TRUE(
			    CreateDirectoryW(widen(path(name)).c_str(), NULL))
			    << name;
		else if (marked(text, "<hard ", what))
			continue;
		else
			put(name, text);
	}
	/* A second name needs the first in place. */
	for (const auto &[name, text] : t) {
		if (marked(text, "<hard ", what)) {
			ASSERT_TRUE(CreateHardLinkW(widen(path(name)).c_str(),
			    widen(path(what)).c_str(), NULL))
			    << name;
		}
	}
}
