/*
 * Holds the expected behaviour of whole runs as data, with the small amount of code that plays a
 * row back. A caller first asks needs() which filesystem features a row depends on, then hands the
 * row to Rows::run(), which lays out the starting files, starts the program and compares output,
 * status and the resulting tree. The run itself does not look at the needs, so a row the
 * filesystem cannot support has to be left out beforehand. Both tables take external linkage from
 * their extern declaration in table.h, and code that reads them while its own globals are being
 * initialised may find them still empty.
 */
#include "table.h"

#include <ostream>

using namespace std::string_literals;

const std::vector<Case> cases = {
	{ "typical_run", { { "PROG.C", prog } }, { "PROG.C" }, 0,
	    banner + report("PROG.CMT"),
	    { { "PROG.C", stripped }, { "PROG.CMT", prog } } },
	{ "no_argument", { { "PROG.C", prog } }, {}, 1, usage,
	    { { "PROG.C", prog } } },
	{ "two_arguments", { { "PROG.C", prog } }, { "PROG.C", "PROG.C" }, 1,
	    usage, { { "PROG.C", prog } } },
	{ "missing_file", {}, { "nope.c" }, 1, openfail("nope.c"), {} },
	{ "name_as_typed", {}, { "./No Such.C" }, 1, openfail("./No Such.C"),
	    {} },
	{ "directory_refused", { { "src.d", dirmark } }, { "src.d" }, 1,
	    openfail("src.d"), { { "src.d", dirmark } } },
	{ "device_refused", {}, { "/dev/null" }, 1, openfail("/dev/null"), {} },
	{ "reserved_upper", { { "PROG.CMT", prog } }, { "PROG.CMT" }, 1,
	    banner + reserved, { { "PROG.CMT", prog }, { tmp, "" } } },
	{ "reserved_lower", { { "prog.cmt", prog } }, { "prog.cmt" }, 1,
	    banner + reserved, { { "prog.cmt", prog }, { tmp, "" } } },
	{ "reserved_mixed", { { "prog.Cmt", prog } }, { "prog.Cmt" }, 1,
	    banner + reserved, { { "prog.Cmt", prog }, { tmp, "" } } },
	{ "reserved_dot_first", { { ".cmt", prog } }, { ".cmt" }, 1,
	    banner + reserved, { { ".cmt", prog }, { tmp, "" } } },
	{ "cmt_not_last", { { "prog.cmt.c", prog } }, { "prog.cmt.c" }, 0,
	    banner + report("prog.CMT"),
	    { { "prog.cmt.c", stripped }, { "prog.CMT", prog } } },
	{ "cmt_longer", { { "prog.cmtx", prog } }, { "prog.cmtx" }, 0,
	    banner + report("prog.CMT"),
	    { { "prog.cmtx", stripped }, { "prog.CMT", prog } } },
	{ "space_before_dot", { { "my prog.cmt", prog } }, { "my prog.cmt" }, 0,
	    banner + report("my prog.CMT"),
	    { { "my prog.cmt", stripped }, { "my prog.CMT", prog } },
	    casematters },
	{ "capitals_space_before_dot", { { "MY PROG.cmt", prog } },
	    { "MY PROG.cmt" }, 0, banner + report("MY PROG.CMT"),
	    { { "MY PROG.cmt", stripped }, { "MY PROG.CMT", prog } },
	    casematters },
	{ "backup_in_other_case_replaced",
	    { { "my prog.cmt", prog }, { "my prog.CMT", "old" } },
	    { "my prog.cmt" }, 0, banner + report("my prog.CMT"),
	    { { "my prog.cmt", stripped }, { "my prog.CMT", prog } },
	    casematters },
	{ "backup_is_input", { { "my prog.CMT", prog } }, { "my prog.CMT" }, 1,
	    banner + reserved, { { "my prog.CMT", prog }, { tmp, "" } } },
	{ "backup_is_second_name",
	    { { "p.c", prog }, { "p.CMT", "<hard p.c>" } }, { "p.c" }, 0,
	    banner + report("p.CMT"),
	    { { "p.c", stripped }, { "p.CMT", prog } } },
	{ "backup_is_input_through_directory",
	    { { "x.d", dirmark }, { "x.CMT", prog },
		{ "keep", "<hard x.CMT>" } },
	    { "x.d/../x.CMT" }, 1, banner + reserved,
	    { { "x.d", dirmark }, { "x.CMT", prog }, { "keep", prog },
		{ tmp, "" } } },
	{ "backup_is_input_respelled", { { "prog.CMT", prog } },
	    { "./prog.CMT" }, 1, banner + reserved,
	    { { "prog.CMT", prog }, { tmp, "" } } },
	{ "no_extension", { { "NOTES", prog } }, { "NOTES" }, 0,
	    banner + report("NOTES.CMT"),
	    { { "NOTES", stripped }, { "NOTES.CMT", prog } } },
	{ "many_dots", { { "a.b.c", prog } }, { "a.b.c" }, 0,
	    banner + report("a.CMT"),
	    { { "a.b.c", stripped }, { "a.CMT", prog } } },
	{ "dot_first", { { ".c", prog } }, { ".c" }, 0,
	    banner + report(".c.CMT"),
	    { { ".c", stripped }, { ".c.CMT", prog } } },
	{ "dot_in_directory",
	    { { "dir.d", dirmark }, { "dir.d/prog.c", prog } },
	    { "dir.d/prog.c" }, 0, banner + report("dir.CMT"),
	    { { "dir.d", dirmark }, { "dir.d/prog.c", stripped },
		{ "dir.CMT", prog } } },
	{ "cmt_in_directory",
	    { { "dir.d", dirmark }, { "dir.d/prog.cmt", prog } },
	    { "dir.d/prog.cmt" }, 0, banner + report("dir.CMT"),
	    { { "dir.d", dirmark }, { "dir.d/prog.cmt", stripped },
		{ "dir.CMT", prog } } },
	{ "old_backup_replaced", { { "p.c", prog }, { "p.CMT", "old" } },
	    { "p.c" }, 0, banner + report("p.CMT"),
	    { { "p.c", stripped }, { "p.CMT", prog } } },
	{ "old_temp_emptied", { { "p.c", "a/**/b" }, { tmp, "junk" } },
	    { "p.c" }, 0, banner + report("p.CMT"),
	    { { "p.c", "ab" }, { "p.CMT", "a/**/b" } } },
	{ "unclosed_comment", { { "p.c", "ab/*cd" } }, { "p.c" }, 0,
	    banner + report("p.CMT"),
	    { { "p.c", "ab" }, { "p.CMT", "ab/*cd" } } },
	{ "empty_file", { { "p.c", "" } }, { "p.c" }, 0,
	    banner + report("p.CMT"), { { "p.c", "" }, { "p.CMT", "" } } },
	{ "bytes_as_they_are", { { "p.c", "a\r\n\0\xff\x1a/*\r\n*/b\x1a z"s } },
	    { "p.c" }, 0, banner + report("p.CMT"),
	    { { "p.c",
		  "a\r\n\0\xff\x1a"
		  "b\x1a z"s },
		{ "p.CMT", "a\r\n\0\xff\x1a/*\r\n*/b\x1a z"s } } },
	{ "temp_is_directory", { { "p.c", prog }, { tmp, dirmark } }, { "p.c" },
	    1, tempfail, { { "p.c", prog }, { tmp, dirmark } } },
	{ "temp_is_link_elsewhere",
	    { { "p.c", prog }, { "other", "keep" }, { tmp, "<link other>" } },
	    { "p.c" }, 1, tempfail,
	    { { "p.c", prog }, { "other", "keep" }, { tmp, "<link other>" } } },
	{ "temp_is_dangling_link", { { "p.c", prog }, { tmp, "<link gone>" } },
	    { "p.c" }, 1, tempfail,
	    { { "p.c", prog }, { tmp, "<link gone>" } } },
	{ "temp_is_hard_link",
	    { { "p.c", prog }, { "other", "keep" }, { tmp, "<hard other>" } },
	    { "p.c" }, 0, banner + report("p.CMT"),
	    { { "p.c", stripped }, { "p.CMT", prog }, { "other", "keep" } } },
	{ "temp_is_fifo", { { "p.c", prog }, { tmp, "<fifo>" } }, { "p.c" }, 1,
	    tempfail, { { "p.c", prog }, { tmp, "<fifo>" } } },
	{ "input_is_temp", { { tmp, prog } }, { tmp }, 1, tempreserved,
	    { { tmp, prog } } },
	{ "input_is_temp_respelled", { { tmp, prog } }, { "./" + tmp }, 1,
	    tempreserved, { { tmp, prog } } },
	{ "temp_in_capitals", { { "T-E-M-P.$-$", prog } }, { "T-E-M-P.$-$" }, 0,
	    banner + report("T-E-M-P.CMT"),
	    { { "T-E-M-P.$-$", stripped }, { "T-E-M-P.CMT", prog } },
	    casematters },
	{ "temp_in_capitals_beside_temp",
	    { { "T-E-M-P.$-$", prog }, { tmp, "junk" } }, { "./T-E-M-P.$-$" },
	    0, banner + report("./T-E-M-P.CMT"),
	    { { "T-E-M-P.$-$", stripped }, { "T-E-M-P.CMT", prog } },
	    casematters },
	{ "backup_is_full_directory",
	    { { "p.c", prog }, { "p.CMT", dirmark }, { "p.CMT/keep", "k" } },
	    { "p.c" }, 2, banner + report("p.CMT") + trouble + trouble,
	    { { "p.c", prog }, { "p.CMT", dirmark }, { "p.CMT/keep", "k" },
		{ tmp, stripped } } },
	{ "backup_is_empty_directory",
	    { { "p.c", prog }, { "p.CMT", dirmark } }, { "p.c" }, 2,
	    banner + report("p.CMT") + trouble + trouble,
	    { { "p.c", prog }, { "p.CMT", dirmark }, { tmp, stripped } } },
};

/*
 * Where case folds, names that differ in case alone are one file: the
 * temporary file spelt in capitals is the temporary file, and the
 * backup name of "my prog.cmt" is the input itself.
 */
const std::vector<Case> foldcases = {
	{ "temp_in_capitals_folded", { { "T-E-M-P.$-$", prog } },
	    { "T-E-M-P.$-$" }, 1, tempreserved, { { "T-E-M-P.$-$", prog } },
	    casefolds },
	{ "temp_in_capitals_respelled_folded", { { "T-E-M-P.$-$", prog } },
	    { "./T-E-M-P.$-$" }, 1, tempreserved, { { "T-E-M-P.$-$", prog } },
	    casefolds },
	{ "space_before_dot_folded", { { "my prog.cmt", prog } },
	    { "my prog.cmt" }, 1, banner + reserved,
	    { { "my prog.cmt", prog }, { tmp, "" } }, casefolds },
	{ "capitals_space_before_dot_folded", { { "MY PROG.cmt", prog } },
	    { "MY PROG.cmt" }, 1, banner + reserved,
	    { { "MY PROG.cmt", prog }, { tmp, "" } }, casefolds },
};

// Starts from the flags the row states for itself and adds those its starting tree implies, so a
// new row with a link or FIFO needs no flag written by hand. Case flags cannot be told from the
// tree and must be given in the row. For example, backup_is_second_name states nothing but lays
// out "<hard p.c>", which gives 16, while space_before_dot has plain files only and keeps its own
// 1.
unsigned
needs(const Case &c)
{
	unsigned n = c.needs;
	std::string what;

	// Links carry a target inside their mark and so go through marked(), whose extracted name is
	// not used here; a FIFO's mark is fixed and is compared whole. A plain file whose text
	// happened to be one of these marks would be counted as the special kind. Directories add no
	// flag, and a mark seen twice changes nothing because the flags are ORed.
	for (const auto &[name, text] : c.before)
		if (marked(text, "<link ", what))
			n |= symlinks;
		else if (text == "<fifo>")
			n |= fifos;
		else if (marked(text, "<hard ", what))
			n |= hardlinks;
	return n;
}

// Expects dir to be empty at the start, since the final comparison takes in everything found there
// and files left by an earlier row would fail this one.
void
Rows::run(const Case &c)
{
	lay(c.before);
	Outcome r = vardle(dir, c.args);
	// These are EXPECT checks rather than ASSERT ones, so a row with the wrong output still has
	// its status and files checked, and one failure shows the whole picture.
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.err, "");
	// A run ended by a signal has status -1, which no row asks for, so a crash fails here without
	// a separate check of the signal.
	EXPECT_EQ(r.status, c.status);
	// Whole maps are compared, so a missing file, an extra one such as a leftover temporary file,
	// and a name in the wrong case each fail the row.
	EXPECT_EQ(files(), c.after);
}

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as Case.
void
PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}
