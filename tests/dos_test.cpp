/*
 * End-to-end tests of vardle.exe on Windows, where the streams are in
 * DOS text mode: CR LF is read as LF and a lone CR as itself, the first
 * Ctrl-Z ends the input, and every LF is written as CR LF, on standard
 * output too.
 */
#include <random>
#include <string>
#include <vector>

#include <windows.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "reference.h"

namespace {

using namespace std::string_literals;

/* What the program prints, as it reaches the file it prints to. */
std::string
crlf(const std::string &s)
{
	return textwrite(s);
}

/* What a run leaves under the input name, by the model of text mode. */
std::string
dos(const std::string &bytes)
{
	return textwrite(strip(textread(bytes)));
}

const std::string prog = "x = a/b; /* ratio */\r\n";
const std::string stripped = "x = a/b; \r\n";

const std::string ok = crlf(banner + report("p.CMT"));

/* The bytes after each row's input are what the file must hold after. */
const Case cases[] = {
	{ "typical_run", { { "PROG.C", prog } }, { "PROG.C" }, 0,
	    crlf(banner + report("PROG.CMT")),
	    { { "PROG.C", stripped }, { "PROG.CMT", prog } } },
	{ "crlf_lines", { { "p.c", "a\r\nb /* c */\r\nd\r\n" } }, { "p.c" }, 0,
	    ok,
	    { { "p.c", "a\r\nb \r\nd\r\n" },
		{ "p.CMT", "a\r\nb /* c */\r\nd\r\n" } } },
	{ "lf_only_gets_cr", { { "p.c", "a\nb/**/\nc" } }, { "p.c" }, 0, ok,
	    { { "p.c", "a\r\nb\r\nc" }, { "p.CMT", "a\nb/**/\nc" } } },
	{ "lone_cr_kept", { { "p.c", "a\rb\r\n\r" } }, { "p.c" }, 0, ok,
	    { { "p.c", "a\rb\r\n\r" }, { "p.CMT", "a\rb\r\n\r" } } },
	{ "cr_cr_lf", { { "p.c", "a\r\r\nb" } }, { "p.c" }, 0, ok,
	    { { "p.c", "a\r\r\nb" }, { "p.CMT", "a\r\r\nb" } } },
	{ "ctrl_z_ends_input", { { "p.c", "ab\r\n\x1a/* c */ d\r\n" } },
	    { "p.c" }, 0, ok,
	    { { "p.c", "ab\r\n" }, { "p.CMT", "ab\r\n\x1a/* c */ d\r\n" } } },
	{ "ctrl_z_inside_comment", { { "p.c", "a/* b\x1a */c" } }, { "p.c" }, 0,
	    ok, { { "p.c", "a" }, { "p.CMT", "a/* b\x1a */c" } } },
	{ "nul_and_ff_copied", { { "p.c", "a\0\xff/*\0*/b\xff\r\n"s } },
	    { "p.c" }, 0, ok,
	    { { "p.c",
		  "a\0\xff"
		  "b\xff\r\n"s },
		{ "p.CMT", "a\0\xff/*\0*/b\xff\r\n"s } } },
	{ "comment_across_crlf", { { "p.c", "a/*\r\n*/b\r\n" } }, { "p.c" }, 0,
	    ok, { { "p.c", "ab\r\n" }, { "p.CMT", "a/*\r\n*/b\r\n" } } },
	/* A line end between the star and the slash closes nothing. */
	{ "crlf_between_star_and_slash", { { "p.c", "/* *\r\n/ */x" } },
	    { "p.c" }, 0, ok,
	    { { "p.c", "x" }, { "p.CMT", "/* *\r\n/ */x" } } },
	{ "slash_before_crlf", { { "p.c", "a/\r\n*b" } }, { "p.c" }, 0, ok,
	    { { "p.c", "a/\r\n*b" }, { "p.CMT", "a/\r\n*b" } } },
	{ "backslash_path",
	    { { "sub.d", dirmark }, { "sub.d/x.c", "k/* c */\r\n" } },
	    { "sub.d\\x.c" }, 0, crlf(banner + report("sub.CMT")),
	    { { "sub.d", dirmark }, { "sub.d/x.c", "k\r\n" },
		{ "sub.CMT", "k/* c */\r\n" } } },
	{ "empty_file", { { "p.c", "" } }, { "p.c" }, 0, ok,
	    { { "p.c", "" }, { "p.CMT", "" } } },
	{ "backup_of_another_text_kept",
	    { { "p.c", prog }, { "p.CMT", "old" } }, { "p.c" }, 1,
	    crlf(banner + backupheld("p.CMT")),
	    { { "p.c", prog }, { "p.CMT", "old" } } },
	{ "second_run_changes_nothing",
	    { { "p.c", stripped }, { "p.CMT", prog } }, { "p.c" }, 0, ok,
	    { { "p.c", stripped }, { "p.CMT", prog } } },
	{ "old_temp_emptied", { { "p.c", "a/**/b" }, { tmp, "junk" } },
	    { "p.c" }, 0, ok, { { "p.c", "ab" }, { "p.CMT", "a/**/b" } } },
	{ "no_argument", { { "p.c", prog } }, {}, 1, crlf(usage),
	    { { "p.c", prog } } },
	/* Each name reaches its own run as it was typed, spaces and all. */
	{ "many_files",
	    { { "a b.c", prog }, { "sub d", dirmark },
		{ "sub d/c.c", "c/**/\r\n" } },
	    { "a b.c", "nope.c", "sub d\\c.c" }, 1,
	    crlf(banner + report("a b.CMT") + openfail("nope.c") +
		report("sub d\\c.CMT")),
	    { { "a b.c", stripped }, { "a b.CMT", prog }, { "sub d", dirmark },
		{ "sub d/c.c", "c\r\n" }, { "sub d/c.CMT", "c/**/\r\n" } } },
	{ "missing_file", {}, { "nope.c" }, 1, crlf(openfail("nope.c")), {} },
	{ "directory_refused", { { "src.d", dirmark } }, { "src.d" }, 1,
	    crlf(openfail("src.d")), { { "src.d", dirmark } } },
	{ "nul_refused", {}, { "NUL" }, 1, crlf(openfail("NUL")), {} },
	{ "con_refused", {}, { "CON" }, 1, crlf(openfail("CON")), {} },
	{ "com1_refused", {}, { "COM1" }, 1, crlf(openfail("COM1")), {} },
	{ "reserved", { { "p.cmt", prog } }, { "p.cmt" }, 1,
	    crlf(banner + reserved), { { "p.cmt", prog }, { tmp, "" } } },
	{ "input_is_temp", { { tmp, prog } }, { tmp }, 1, crlf(tempreserved),
	    { { tmp, prog } } },
	{ "temp_is_directory", { { "p.c", prog }, { tmp, dirmark } }, { "p.c" },
	    1, crlf(tempfail), { { "p.c", prog }, { tmp, dirmark } } },
	{ "temp_is_hard_link",
	    { { "p.c", prog }, { "other", "keep" }, { tmp, "<hard other>" } },
	    { "p.c" }, 1, crlf(tempfail),
	    { { "p.c", prog }, { "other", "keep" }, { tmp, "keep" } } },
	{ "backup_is_directory", { { "p.c", prog }, { "p.CMT", dirmark } },
	    { "p.c" }, 2, ok + crlf(trouble + trouble),
	    { { "p.c", prog }, { "p.CMT", dirmark }, { tmp, stripped } } },
	/*
	 * Names as typed, outside any ANSI code page, in UTF-8 here and in
	 * what the program prints.
	 */
	{ "greek", { { "αβγ.c", prog } }, { "αβγ.c" }, 0,
	    crlf(banner + report("αβγ.CMT")),
	    { { "αβγ.c", stripped }, { "αβγ.CMT", prog } } },
	{ "cyrillic", { { "файл.c", prog } }, { "файл.c" }, 0,
	    crlf(banner + report("файл.CMT")),
	    { { "файл.c", stripped }, { "файл.CMT", prog } } },
	{ "cjk", { { "日本語.c", prog } }, { "日本語.c" }, 0,
	    crlf(banner + report("日本語.CMT")),
	    { { "日本語.c", stripped }, { "日本語.CMT", prog } } },
	{ "emoji", { { "😀.c", prog } }, { "😀.c" }, 0,
	    crlf(banner + report("😀.CMT")),
	    { { "😀.c", stripped }, { "😀.CMT", prog } } },
	{ "in_a_named_directory",
	    { { "проект.d", dirmark }, { "проект.d/x.c", prog } },
	    { "проект.d\\x.c" }, 0, crlf(banner + report("проект.CMT")),
	    { { "проект.d", dirmark }, { "проект.d/x.c", stripped },
		{ "проект.CMT", prog } } },
	/* Best fit would make Ω an O, and strip the other file. */
	{ "look_alike_beside", { { "Ωmega.c", prog }, { "Omega.c", prog } },
	    { "Ωmega.c" }, 0, crlf(banner + report("Ωmega.CMT")),
	    { { "Ωmega.c", stripped }, { "Ωmega.CMT", prog },
		{ "Omega.c", prog } } },
	{ "look_alike_alone", { { "Omega.c", prog } }, { "Ωmega.c" }, 1,
	    crlf(openfail("Ωmega.c")), { { "Omega.c", prog } } },
	/*
	 * A lone surrogate has no UTF-8: the name opens nothing, not the
	 * file that a replacement character would name.
	 */
	{ "lone_surrogate", { { "\xEF\xBF\xBD.c", prog } },
	    { "\xED\xA0\x80.c" }, 1, crlf(openfail("\xED\xA0\x80.c")),
	    { { "\xEF\xBF\xBD.c", prog } } },
	{ "temp_in_capitals", { { tmp, prog } }, { "T-E-M-P.$-$" }, 1,
	    crlf(tempreserved), { { tmp, prog } } },
	{ "own_backup_folded", { { "my prog.cmt", prog } }, { "my prog.cmt" },
	    1, crlf(banner + reserved),
	    { { "my prog.cmt", prog }, { tmp, "" } } },
	{ "own_backup_greek_folded", { { "μ ω.Cmt", prog } }, { "μ ω.Cmt" }, 1,
	    crlf(banner + reserved), { { "μ ω.Cmt", prog }, { tmp, "" } } },
};

class Dos : public Rows, public testing::WithParamInterface<Case> {};

TEST_P(Dos, Run)
{
	run(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Windows, Dos, testing::ValuesIn(cases),
    [](const testing::TestParamInfo<Case> &i) { return i.param.name; });

/* The rows above, worked out by hand, agree with the model. */
TEST(Model, AgreesWithTheRows)
{
	for (const Case &c : cases) {
		if (c.status != 0)
			continue;
		SCOPED_TRACE(c.name);
		std::string in = c.args[0], back;
		for (char &ch : in)
			if (ch == '\\')
				ch = '/';
		back = in.substr(0, in.find('.')) + ".CMT";
		auto old = c.before.find(back);
		if (old != c.before.end() && old->second != c.before.at(in)) {
			/* Nothing to strip, the backup another text: unchanged. */
			EXPECT_EQ(dos(c.before.at(in)), c.before.at(in));
			EXPECT_EQ(c.after, c.before);
			continue;
		}
		EXPECT_EQ(dos(c.before.at(in)), c.after.at(in));
		EXPECT_EQ(c.after.at(back), c.before.at(in));
	}
}

using Scratched = Scratch;

/* A pipe opens like a file but is none. */
TEST_F(Scratched, PipeRefused)
{
	std::string name =
	    "\\\\.\\pipe\\vardle-test-" + std::to_string(GetCurrentProcessId());
	HANDLE p = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX,
	    PIPE_TYPE_BYTE, 1, 4096, 4096, 0, NULL);
	ASSERT_NE(p, INVALID_HANDLE_VALUE);
	Outcome r = vardle(dir, { name });
	CloseHandle(p);
	EXPECT_EQ(r.out, crlf(openfail(name)));
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(files(), Tree{});
}

/* A read-only input is stripped; its backup stays read-only. */
TEST_F(Scratched, ReadOnlyInput)
{
	put("p.c", prog);
	ASSERT_TRUE(
	    SetFileAttributesA(path("p.c").c_str(), FILE_ATTRIBUTE_READONLY));
	Outcome r = vardle(dir, { "p.c" });
	EXPECT_EQ(r.out, ok);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(files(), (Tree{ { "p.c", stripped }, { "p.CMT", prog } }));
	EXPECT_NE(
	    GetFileAttributesA(path("p.CMT").c_str()) & FILE_ATTRIBUTE_READONLY,
	    0u);
	EXPECT_EQ(
	    GetFileAttributesA(path("p.c").c_str()) & FILE_ATTRIBUTE_READONLY,
	    0u);

	/*
	 * A second run has nothing to strip and changes nothing.  With the
	 * original put back, the read-only backup, though it holds the same
	 * text, will not be deleted: the run stops with both files as they
	 * were and its text in the temporary file.
	 */
	r = vardle(dir, { "p.c" });
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, ok);
	EXPECT_EQ(files(), (Tree{ { "p.c", stripped }, { "p.CMT", prog } }));
	put("p.c", prog);
	r = vardle(dir, { "p.c" });
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, ok + crlf(trouble + trouble));
	EXPECT_EQ(files(),
	    (Tree{ { "p.c", prog }, { "p.CMT", prog }, { tmp, stripped } }));
	SetFileAttributesA(path("p.CMT").c_str(), FILE_ATTRIBUTE_NORMAL);
}

/*
 * A path of more than 260 characters strips: six directories of 50
 * characters and a name in Greek.  The test lays it out and reads it
 * back through the long-path prefix, which the tests' own file calls
 * lack.
 */
TEST_F(Scratched, LongPathStrips)
{
	std::string rel;
	wchar_t full[4096];
	ASSERT_NE(GetFullPathNameW(widen(dir).c_str(), 4096, full, NULL), 0u);
	std::wstring top = L"\\\\?\\" + std::wstring(full), d = top;
	std::vector<std::wstring> made;

	for (int i = 0; i < 6; i++) {
		std::string part(50, static_cast<char>('a' + i));
		rel += part + "\\";
		d += L"\\" + widen(part);
		ASSERT_TRUE(CreateDirectoryW(d.c_str(), NULL))
		    << GetLastError();
		made.push_back(d);
	}
	rel += "λόγος.c";
	ASSERT_GT(rel.size(), 300u);
	std::wstring in = d + L"\\" + widen("λόγος.c"),
		     backup = d + L"\\" + widen("λόγος.CMT");
	FILE *f = _wfopen(in.c_str(), L"wb");
	ASSERT_NE(f, nullptr);
	fputs(prog.c_str(), f);
	fclose(f);

	Outcome r = vardle(dir, { rel });
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out,
	    crlf(banner + report(rel.substr(0, rel.find('.')) + ".CMT")));
	auto read = [](const std::wstring &p) {
		std::string s;
		char buf[256];
		size_t n;
		FILE *g = _wfopen(p.c_str(), L"rb");
		if (g == NULL)
			return std::string("<none>");
		while ((n = fread(buf, 1, sizeof buf, g)) > 0)
			s.append(buf, n);
		fclose(g);
		return s;
	};
	EXPECT_EQ(read(in), stripped);
	EXPECT_EQ(read(backup), prog);
	DeleteFileW(in.c_str());
	DeleteFileW(backup.c_str());
	for (auto it = made.rbegin(); it != made.rend(); ++it)
		RemoveDirectoryW(it->c_str());
	EXPECT_EQ(files(), Tree{});
}

/* Text thick with what the filter and the text mode act on. */
std::string
dostext(std::mt19937 &rng, size_t n)
{
	static const std::vector<std::string> bits = { "x = a/b; ",
		"/* ratio */", "/**/", "*/", "/", "*", "\r\n", "\n", "\r",
		"/* a ** b ***/", "int i;\r\n", "/*\r\n * c\r\n */\r\n",
		std::string(1, '\0') };

	return pieces(rng, n, bits);
}

using Turns = Scratch;

TEST_F(Turns, EightRunsAtATime)
{
	std::mt19937 rng(10);
	std::uniform_int_distribution<size_t> size(0, 20000);
	std::vector<std::string> names;
	Tree before, after;

	for (int i = 0; i < 64; i++) {
		std::string name = "f" + std::to_string(i) + ".c";
		std::string text =
		    dostext(rng, i % 16 == 5 ? (3u << 20) / 2 : size(rng));
		names.push_back(name);
		before[name] = text;
		after[name] = dos(text);
		after["f" + std::to_string(i) + ".CMT"] = text;
	}
	lay(before);

	std::vector<Outcome> got = together(dir, names, 8);
	for (size_t i = 0; i < names.size(); i++) {
		SCOPED_TRACE(names[i]);
		EXPECT_EQ(got[i].status, 0);
		EXPECT_EQ(got[i].out,
		    crlf(banner +
			report(
			    names[i].substr(0, names[i].find('.')) + ".CMT")));
	}
	counted(files(), after);
}

} // namespace
