/*
 * Works out what a run of vardle should print and leave on disk, then runs it and compares.
 * Expected text comes from strip, which puts the input through the reference filter; serially
 * applies the backup rules on top of it. A test lays a Tree out in its scratch directory, vardle
 * or together starts and finishes the runs there, and files reads the directory back as a Tree to
 * hold against the expected one. Contents, directories and read failures all travel as plain
 * strings in that map, so a comparison of trees covers them all.
 */
#include "harness.h"

/*
 * What is the same on every system; harness-posix.cpp and
 * harness-win32.cpp start the runs and read the directories.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <ostream>
#include <thread>

#include "reference.h"

std::string
openfail(const std::string &name)
{
	return "Invallid filename, or file does not exist.\n"
	       "Error in openning the file " +
	    name + "\n";
}

std::string
report(const std::string &backup)
{
	return "The commented source file is " + backup +
	    "\n"
	    "The original file holds the source with comments removed.\n"
	    "\n\n\n\n"
	    "                  Thanks for using my software!\n"
	    "                                  The vardle developers\n"
	    "\n\n\n";
}

int
serially(const Tree &now, const std::string &name, Tree &want)
{
	const std::string &text = now.at(name), backup = stem(name) + ".CMT";
	auto old = now.find(backup);

	// A backup that already equals the input counts as no backup: writing it again loses nothing.
	if (old == now.end() || old->second == text) {
		want[name] = strip(text);
		want[backup] = text;
		return 0;
	}
	want[name] = text;
	want[backup] = old->second;
	// With another text in the backup, the input stays whole either way; the status is 0 only
	// where stripping would have changed nothing.
	return strip(text) == text ? 0 : 1;
}

std::string
backupheld(const std::string &backup)
{
	return "The backup file " + backup +
	    " holds another text,\nplease move it away first.\n";
}

std::string
readerr(const std::string &name)
{
	return "Error reading the file " + name + "\n";
}

std::string
slurp(const std::string &path)
{
	std::string s;
	char buf[65536];
	size_t n;
	FILE *f = openpath(path, "rb");

	// The marker goes into the Tree as content, so an unreadable file shows up as a mismatch
	// instead of stopping the walk.
	if (f == NULL)
		return "<unreadable>";
	while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
		s.append(buf, n);
		/* A file that grew without end must fail a test, not fill memory. */
		if (s.size() > runaway) {
			s = "<runaway>";
			break;
		}
	}
	fclose(f);
	return s;
}

std::string
pieces(std::mt19937 &rng, size_t n, const std::vector<std::string> &bits)
{
	// bits must not be empty, or size() - 1 wraps round to a huge index.
	std::uniform_int_distribution<size_t> pick(0, bits.size() - 1);
	std::string s;

	// The last piece is added whole, so the result may run past n.
	while (s.size() < n)
		s += bits[pick(rng)];
	return s;
}

std::string
ctext(std::mt19937 &rng, size_t n)
{
	// Pieces also join across their edges: "/" drawn before "*" opens a comment that no single
	// piece holds.
	static const std::vector<std::string> bits = { "x = a/b; ",
		"/* ratio */", "/**/", "*/", "/", "*", "\n", "/* a ** b ***/",
		"int i;\n", "// line\n", "\"/*\" q", "p = *s++ * 2;\n",
		"/*\n * c\n */\n" };

	return pieces(rng, n, bits);
}

std::string
stem(const std::string &name)
{
	// Cuts at the first dot, so "a.b.c" gives "a"; without a dot, find returns npos and the whole
	// name is kept.
	return name.substr(0, name.find('.'));
}

std::string
strip(const std::string &text)
{
	return through(
	    text, [](FILE *in, FILE *out) { EXPECT_EQ(refstrip(in, out), 0); });
}

testing::AssertionResult
same(const std::string &got, const std::string &want)
{
	size_t i = 0;

	if (got == want)
		return testing::AssertionSuccess();
	// Where one text is the start of the other, i stops at the shorter length: "abc" against
	// "abcd" reports byte 3, with "" for "d".
	while (i < got.size() && i < want.size() && got[i] == want[i])
		i++;
	return testing::AssertionFailure()
	    << got.size() << " bytes where " << want.size()
	    << " were wanted, first unlike at byte " << i << ": \""
	    << got.substr(i, 40) << "\" for \"" << want.substr(i, 40) << "\"";
}

void
counted(const Tree &got, const Tree &want)
{
	int differ = 0, missing = 0;

	for (const auto &[name, text] : want)
		if (got.count(name) == 0)
			missing++;
		else if (got.at(name) != text)
			differ++;
	EXPECT_EQ(differ, 0) << "names holding the wrong text";
	EXPECT_EQ(missing, 0) << "names gone";
	// Once no name is missing, a larger size can only mean extra files.
	EXPECT_EQ(got.size(), want.size()) << "files left over";
}

Outcome
vardle(const std::string &dir, const std::vector<std::string> &args,
    long long fsize)
{
	Child r = start(dir, args, fsize);
	return finish(r);
}

std::vector<Outcome>
together(const std::string &dir, const std::vector<std::string> &names,
    size_t width, size_t each)
{
	// Rounds up, so 7 names with each at 3 make 3 runs, the last of one name. each must not be 0.
	const size_t n = (names.size() + each - 1) / each;
	std::vector<Child> runs(n);
	std::vector<Outcome> got(n);

	for (size_t i = 0; i < n; i++) {
		// Waits for the run started width places earlier, not for whichever ends first, which
		// keeps at most width unfinished; width must be at least 1.
		if (i >= width)
			got[i - width] = finish(runs[i - width]);
		const size_t from = i * each,
			     to = std::min(names.size(), from + each);
		runs[i] = start(dir,
		    std::vector<std::string>(
			names.begin() + static_cast<std::ptrdiff_t>(from),
			names.begin() + static_cast<std::ptrdiff_t>(to)));
	}
	// Collects those still open: with 5 runs and a width of 2, the loop above finished 0 to 2,
	// leaving 3 and 4.
	for (size_t i = n > width ? n - width : 0; i < n; i++)
		got[i] = finish(runs[i]);
	return got;
}

std::string
Scratch::path(const std::string &n) const
{
	return dir + "/" + n;
}

void
Scratch::put(const std::string &name, const std::string &text)
{
	FILE *f = openpath(path(name), "wb");
	ASSERT_NE(f, nullptr) << name;
	fwrite(text.data(), 1, text.size(), f);
	// Buffered bytes may reach the disk only at fclose, so a failed write can first show here.
	ASSERT_EQ(fclose(f), 0) << name;
}

/*
 * FUSE keeps a file removed while it was open under a name of its own
 * (.fuse_hidden...) until its daemon has seen the last close, which it
 * hears of a moment after the process that held the file has ended: the
 * files are read again until no such name is left (30 seconds at most,
 * a hang's bound, not a guess at the moment).
 */
Tree
Scratch::files() const
{
	for (int tries = 0;; tries++) {
		Tree t;
		walk(dir, "", t);
		bool hidden = false;
		for (const auto &[name, text] : t)
			if (name.rfind(".fuse_hidden", 0) == 0 ||
			    name.find("/.fuse_hidden") != std::string::npos)
				hidden = true;
		// At the limit the tree is returned with the hidden name still in it, so a comparison with
		// the expected files fails.
		if (!hidden || tries == 3000)
			return t;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
}

void
Scratch::atonce(const std::vector<std::string> &texts, size_t width)
{
	std::vector<std::string> names;
	Tree before, after;

	for (size_t i = 0; i < texts.size(); i++) {
		std::string n = std::to_string(i);
		// Pads the number to three digits, so text 7 becomes f007.c.
		names.push_back("f" +
		    std::string(n.size() < 3 ? 3 - n.size() : 0, '0') + n +
		    ".c");
		before[names.back()] = texts[i];
		after[names.back()] = strip(texts[i]);
		after[stem(names.back()) + ".CMT"] = texts[i];
	}
	lay(before);

	std::vector<Outcome> got = together(dir, names, width);
	for (size_t i = 0; i < names.size(); i++) {
		SCOPED_TRACE(names[i]);
		EXPECT_EQ(got[i].status, 0);
		EXPECT_EQ(got[i].out, banner + report(stem(names[i]) + ".CMT"));
		EXPECT_EQ(got[i].err, "");
	}
	counted(files(), after);
}

bool
marked(const std::string &text, const char *mark, std::string &what)
{
	size_t n = strlen(mark);

	// An empty text fails the compare with a non-empty mark, so back() is not reached. what is
	// left untouched on false.
	if (text.compare(0, n, mark) != 0 || text.back() != '>')
		return false;
	what = text.substr(n, text.size() - n - 1);
	return true;
}

void
Rows::run(const Case &c, bool emptytempmay)
{
	lay(c.before);
	Outcome r = vardle(dir, c.args);
	EXPECT_EQ(r.out, c.out);
	EXPECT_TRUE(
	    onecause(r.err, c.status, std::max<size_t>(1, c.args.size())))
	    << r.err;
	EXPECT_EQ(r.status, c.status);
	Tree t = files();
	// Forgives the temporary file only if the case does not expect it and it is empty; one with
	// text in it still fails.
	if (emptytempmay && c.after.count(tmp) == 0 && t.count(tmp) != 0 &&
	    t[tmp].empty())
		t.erase(tmp);
	EXPECT_EQ(t, c.after);
}

bool
onecause(const std::string &err, int status, size_t files)
{
	size_t lines = 0, at = 0, end;

	if (status == 0)
		return err.empty();
	// The condition sets end before the step uses it. For "vardle: a\nvardle: b\n" at goes 0, 10,
	// 20 and two lines are counted; a last line without its newline is refused.
	for (; at < err.size(); at = end + 1, lines++)
		if (err.compare(at, 8, "vardle: ") != 0 ||
		    (end = err.find('\n', at)) == std::string::npos)
			return false;
	return lines >= 1 && lines <= files;
}

void
PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}
