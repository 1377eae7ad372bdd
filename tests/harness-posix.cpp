#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

FILE *
openpath(const std::string &path, const char *mode)
{
	return fopen(path.c_str(), mode);
}

void
walk(const std::string &dir, const std::string &prefix, Tree &t)
{
	DIR *d = opendir(dir.c_str());
	struct dirent *e;
	struct stat sb;

	if (d == NULL)
		return;
	while ((e = readdir(d)) != NULL) {
		std::string n = e->d_name, path = dir + "/" + n;
		if (n == "." || n == "..")
			continue;
		if (lstat(path.c_str(), &sb) == -1)
			continue;
		if (S_ISDIR(sb.st_mode)) {
			t[prefix + n] = dirmark;
			walk(path, prefix + n + "/", t);
		} else if (S_ISLNK(sb.st_mode)) {
			char to[4096];
			ssize_t k = readlink(path.c_str(), to, sizeof to);
			t[prefix + n] = "<link " +
			    std::string(
				to, k > 0 ? static_cast<size_t>(k) : 0) +
			    ">";
		} else if (S_ISFIFO(sb.st_mode))
			t[prefix + n] = "<fifo>";
		else
			t[prefix + n] = slurp(path);
	}
	closedir(d);
}

static std::string
drain(int fd)
{
	std::string s;
	char buf[4096];
	ssize_t n;

	while ((n = read(fd, buf, sizeof buf)) > 0)
		s.append(buf, static_cast<size_t>(n));
	close(fd);
	return s;
}

/* pipe2(2) with O_CLOEXEC, which not every system has. */
static int
cloexecpipe(int p[2])
{
	if (pipe(p) == -1)
		return -1;
	if (fcntl(p[0], F_SETFD, FD_CLOEXEC) == -1 ||
	    fcntl(p[1], F_SETFD, FD_CLOEXEC) == -1) {
		close(p[0]);
		close(p[1]);
		return -1;
	}
	return 0;
}

/*
 * The program where another user can run it.  The build tree may lie
 * in a home directory or a mktemp -d, closed to everyone else, so runs
 * as another user get a copy of their own, made once in each test
 * process beside the scratch directories (which those users must reach
 * anyway) and removed as the process ends.  "" when none can be made.
 */
static std::string sharedcopy;
static pid_t sharedby;

static void
dropcopy()
{
	if (getpid() != sharedby || sharedcopy.empty())
		return;
	std::string d = sharedcopy.substr(0, sharedcopy.rfind('/'));
	unlink(sharedcopy.c_str());
	rmdir(d.c_str());
}

static const std::string &
reachable()
{
	if (!sharedcopy.empty())
		return sharedcopy;
	const char *t = getenv("TMPDIR");
	std::string tmpl =
	    std::string(t != NULL && *t ? t : "/tmp") + "/vardle-bin-XXXXXX";
	std::vector<char> b(tmpl.begin(), tmpl.end());
	b.push_back('\0');
	if (mkdtemp(b.data()) == NULL)
		return sharedcopy;
	std::string copy = std::string(b.data()) + "/vardle";
	std::error_code ec;
	if (chmod(b.data(), 0755) == -1 ||
	    !std::filesystem::copy_file(VARDLE_BIN, copy, ec) ||
	    chmod(copy.c_str(), 0755) == -1) {
		unlink(copy.c_str());
		rmdir(b.data());
		return sharedcopy;
	}
	sharedcopy = copy;
	sharedby = getpid();
	atexit(dropcopy);
	return sharedcopy;
}

static Child
run(const std::string &dir, const std::vector<std::string> &args,
    long long fsize, const Who *who,
    const std::vector<std::string> *tool = NULL)
{
	int out[2], err[2];
	Child r;
	/* Made here, not in the child, so that it is made once. */
	std::string bin = VARDLE_BIN;
	if (who != NULL && !reachable().empty())
		bin = reachable();

	/* Each run gets its own pipes, not those of the runs beside it. */
	if (cloexecpipe(out) == -1)
		return r;
	if (cloexecpipe(err) == -1) {
		close(out[0]);
		close(out[1]);
		return r;
	}
	if ((r.pid = helper()) == 0) {
		std::vector<char *> argv;
		if (tool != NULL)
			for (const std::string &t : *tool)
				argv.push_back(const_cast<char *>(t.c_str()));
#ifdef VARDLE_EMULATOR
		static const char *const emulator[] = { VARDLE_EMULATOR };
		for (const char *e : emulator)
			argv.push_back(const_cast<char *>(e));
		argv.push_back(const_cast<char *>(bin.c_str()));
		const char *program = emulator[0];
#else
		argv.push_back(const_cast<char *>("vardle"));
		const char *program = bin.c_str();
#endif
		for (const std::string &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(NULL);
		dup2(out[1], 1);
		dup2(err[1], 2);
		close(out[0]);
		close(err[0]);
		/*
		 * A run that copies into its own input would fill the disk
		 * before its alarm; the limit stops it far sooner.
		 */
		rlim_t lim = fsize >= 0 ? static_cast<rlim_t>(fsize) : runaway;
		struct rlimit rl = { lim, lim };
		signal(SIGXFSZ, SIG_IGN);
		setrlimit(RLIMIT_FSIZE, &rl);
		/*
		 * A run that hangs is killed, and fails its test: after 30
		 * seconds a file, which the slowest mount under load (fusefat
		 * beside a whole suite on two cores) needs a fraction of.  One
		 * let write gigabytes gets time for them at 16 MiB a second,
		 * well under what the slowest emulated processor strips
		 * (armel, about 40).
		 */
		alarm(30 *
			static_cast<unsigned>(
			    std::max<size_t>(1, args.size())) +
		    static_cast<unsigned>(lim > runaway ? lim >> 24 : 0));
		/* Its own group, so that it is killed with all it starts. */
		setpgid(0, 0);
		if (who != NULL && !become(*who))
			_exit(126);
		if (tool != NULL) {
			/* The tool runs the program by its full name. */
			argv[tool->size()] = const_cast<char *>(program);
			program = argv[0];
			/*
			 * A sanitizer build's leak check cannot run under a
			 * tracer, and would fail the run at its end.
			 */
			std::string asan = getenv("ASAN_OPTIONS") != NULL ?
			    getenv("ASAN_OPTIONS") :
			    "";
			asan += ":detect_leaks=0";
			setenv("ASAN_OPTIONS", asan.c_str(), 1);
		}
		if (chdir(dir.c_str()) == 0)
			execvp(program, argv.data());
		_exit(127);
	}
	/* Made here too, so that no kill of the group comes before it. */
	if (r.pid > 0)
		setpgid(r.pid, r.pid);
	close(out[1]);
	close(err[1]);
	r.out = out[0];
	r.err = err[0];
	return r;
}

pid_t
helper()
{
	pid_t parent = getpid(), p = fork();

#ifdef __linux__
	/* The test may have ended before the tie was made. */
	if (p == 0 &&
	    (prctl(PR_SET_PDEATHSIG, SIGKILL) == -1 || getppid() != parent))
		_exit(125);
#else
	(void)parent;
#endif
	return p;
}

bool
become(const Who &who)
{
	/* Linux counts the groups in a size_t, the BSDs in an int. */
#ifdef __linux__
	size_t ngroups = who.groups.size();
#else
	int ngroups = static_cast<int>(who.groups.size());
#endif
	pid_t parent = getppid();

	if (setgroups(ngroups, who.groups.data()) == -1 ||
	    setgid(who.gid) == -1 || setuid(who.uid) == -1)
		return false;
#ifdef __linux__
	if (prctl(PR_SET_PDEATHSIG, SIGKILL) == -1 || getppid() != parent)
		return false;
#else
	(void)parent;
#endif
	return true;
}

bool
alive(pid_t pid)
{
	siginfo_t info{};

	return !(waitid(P_PID, static_cast<id_t>(pid), &info,
		     WEXITED | WNOHANG | WNOWAIT) == 0 &&
	    info.si_pid == pid);
}

bool
sleepsin(pid_t pid, std::initializer_list<const char *> where)
{
	const std::string at = "/proc/" + std::to_string(pid) + "/wchan";

	for (;;) {
		std::string now;
		if (FILE *f = fopen(at.c_str(), "r")) {
			char buf[128];
			size_t n = fread(buf, 1, sizeof buf, f);
			fclose(f);
			now.assign(buf, n);
		} else
			return false;
		for (const char *w : where)
			if (now.find(w) != std::string::npos)
				return true;
		if (!alive(pid))
			return false;
		usleep(1000);
	}
}

Child
start(const std::string &dir, const std::vector<std::string> &args,
    long long fsize)
{
	return run(dir, args, fsize, NULL);
}

Child
startas(const Who &who, const std::string &dir,
    const std::vector<std::string> &args)
{
	return run(dir, args, -1, &who);
}

Child
startunder(const std::vector<std::string> &tool, const std::string &dir,
    const std::vector<std::string> &args)
{
	return run(dir, args, -1, NULL, &tool);
}

Outcome
finish(Child &r)
{
	Outcome o;
	int st;

	if (r.pid == -1) {
		ADD_FAILURE() << "vardle was not started";
		return o;
	}
	/* Reading both ends can't deadlock: what a run prints is small. */
	o.err = drain(r.err);
	o.out = drain(r.out);
	if (waitpid(r.pid, &st, 0) == r.pid) {
		if (WIFEXITED(st))
			o.status = WEXITSTATUS(st);
		else if (WIFSIGNALED(st))
			o.signal = WTERMSIG(st);
	}
	r.pid = -1;
	return o;
}

void
Scratch::SetUp()
{
	const char *t = getenv("TMPDIR");
	std::string tmpl =
	    std::string(t != NULL && *t ? t : "/tmp") + "/vardle-e2e-XXXXXX";
	std::vector<char> b(tmpl.begin(), tmpl.end());
	b.push_back('\0');
	ASSERT_NE(mkdtemp(b.data()), nullptr) << strerror(errno);
	dir = b.data();
}

void
Scratch::TearDown()
{
	std::string cmd =
	    "chmod -R u+rwx '" + dir + "' 2>/dev/null; rm -rf '" + dir + "'";
	if (system(cmd.c_str()) != 0)
		ADD_FAILURE() << "cannot remove " << dir;
}

void
Scratch::lay(const Tree &t)
{
	std::string what;

	/* In name order a directory comes before what it holds. */
	for (const auto &[name, text] : t) {
		std::string p = path(name);
		if (text == dirmark)
			ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << name;
		else if (text == "<fifo>")
			ASSERT_EQ(mkfifo(p.c_str(), 0600), 0) << name;
		else if (marked(text, "<link ", what))
			ASSERT_EQ(symlink(what.c_str(), p.c_str()), 0) << name;
		else if (!marked(text, "<hard ", what))
			put(name, text);
	}
	/* A second name needs the first in place. */
	for (const auto &[name, text] : t) {
		if (!marked(text, "<hard ", what))
			continue;
		ASSERT_EQ(link(path(what).c_str(), path(name).c_str()), 0)
		    << name;
	}
}

/* What t holds in the directory sub, by name and size. */
static std::string
listing(const Tree &t, const std::string &sub)
{
	std::string l;

	for (const auto &[name, text] : t)
		if (name.compare(0, sub.size() + 1, sub + "/") == 0)
			l += name + " (" + std::to_string(text.size()) + ") ";
	return l;
}

void
Scratch::killed(int rounds, unsigned seed, size_t perrun)
{
	using clock = std::chrono::steady_clock;
	std::mt19937 rng(seed);
	std::vector<std::string> texts, stripped;
	int early = 0, swapped = 0, between = 0, linked = 0, copying = 0,
	    done = 0;

	for (int i = 0; i < 6; i++) {
		texts.push_back(
		    ctext(rng, (1u << 20) + (static_cast<size_t>(i) << 19)));
		stripped.push_back(strip(texts.back()));
	}
	/*
	 * The kills fall over the time that half the runs take one after
	 * another on this machine and disk, so that about half of them die
	 * at some moment of their work: a run of the largest input is
	 * timed first.
	 */
	put("timed.c", texts.back());
	clock::time_point t0 = clock::now();
	vardle(dir, { "timed.c" });
	long long each = std::chrono::duration_cast<std::chrono::microseconds>(
	    clock::now() - t0)
			     .count();
	unlink(path("timed.c").c_str());
	unlink(path("timed.CMT").c_str());
	std::uniform_int_distribution<long long> when(
	    0, each * static_cast<long long>(texts.size()) / 2);

	for (int round = 0; round < rounds; round++) {
		std::string sub = "r" + std::to_string(round);
		std::vector<std::string> names;
		std::vector<Child> runs;
		Tree before;
		for (size_t i = 0; i < texts.size(); i++) {
			names.push_back(sub + "/g" + std::to_string(i) + ".c");
			before[names.back()] = texts[i];
		}
		before[sub] = dirmark;
		lay(before);

		/*
		 * A run of many files is killed with every process it made,
		 * as a shell's Ctrl-C or a kill of its group would.
		 */
		std::vector<std::pair<long long, pid_t>> kills;
		t0 = clock::now();
		for (size_t i = 0; i < names.size(); i += perrun) {
			runs.push_back(start(dir,
			    std::vector<std::string>(
				names.begin() + static_cast<std::ptrdiff_t>(i),
				names.begin() +
				    static_cast<std::ptrdiff_t>(
					std::min(names.size(), i + perrun)))));
			kills.emplace_back(when(rng), runs.back().pid);
		}
		std::sort(kills.begin(), kills.end());
		for (const auto &[at, pid] : kills) {
			std::this_thread::sleep_until(
			    t0 + std::chrono::microseconds(at));
			if (pid > 0)
				kill(-pid, SIGKILL);
		}

		std::vector<Outcome> ends;
		for (Child &r : runs)
			ends.push_back(finish(r));
		Tree t = files();
		for (size_t i = 0; i < names.size(); i++) {
			SCOPED_TRACE(
			    names[i] + " in round " + std::to_string(round));
			const Outcome &o = ends[i / perrun];
			std::string in = names[i], backup = stem(in) + ".CMT";
			bool hasin = t.count(in) != 0,
			     hasbackup = t.count(backup) != 0;
			const std::string &s = stripped[i];

			if (o.signal != SIGKILL) {
				/* It ended before the kill: it must have succeeded. */
				EXPECT_EQ(o.status, 0)
				    << o.err << "the directory holds: "
				    << listing(t, sub);
				if (each == 1) {
					EXPECT_EQ(
					    o.out, banner + report(backup));
				}
				EXPECT_TRUE(same(t[in], s));
				EXPECT_TRUE(same(t[backup], texts[i]));
				done++;
			} else if (hasin && t[in] == texts[i] && !hasbackup)
				early++;
			else if (hasin && t[in] == s && hasbackup &&
			    t[backup] == texts[i])
				swapped++;
			else if (!hasin && hasbackup && t[backup] == texts[i])
				between++;
			else if (hasin && t[in] == texts[i] && hasbackup &&
			    t[backup] == texts[i])
				/*
				 * Where the input is kept by a second name, or
				 * by a copy, before the stripped text replaces
				 * it, both may be left.
				 */
				linked++;
			else if (hasin && t[in] == texts[i] && hasbackup &&
			    texts[i].compare(0, t[backup].size(), t[backup]) ==
				0)
				/* Killed while it copied, where there are no links. */
				copying++;
			else
				ADD_FAILURE()
				    << "the input's text is lost: input "
				    << (hasin ?
					       same(t[in], texts[i]).message() :
					       "gone")
				    << "; backup "
				    << (hasbackup ? same(t[backup], texts[i])
							.message() :
						    "gone");
		}

		/* The dead held the temporary file; the living must get it. */
		std::vector<std::string> left;
		Tree want;
		Tree now = files();
		std::vector<int> statuses;
		for (const std::string &name : names)
			if (now.count(name) != 0) {
				left.push_back(name);
				statuses.push_back(serially(now, name, want));
			}
		std::vector<Outcome> again = together(dir, left, left.size());
		for (size_t i = 0; i < left.size(); i++)
			EXPECT_EQ(again[i].status, statuses[i])
			    << left[i] << ": " << again[i].err;
		Tree after = files();
		for (const auto &[name, text] : want)
			EXPECT_TRUE(same(after[name], text)) << name;
		if (!left.empty()) {
			EXPECT_EQ(after.count(tmp), 0u);
		}
		/* Keep the tree small: each round reads all of it back. */
		std::filesystem::remove_all(path(sub));
	}
	printf("killed before the swap %d, after it %d, between the renames "
	       "%d, within the first %d, while copying %d; ended first %d\n",
	    early, swapped, between, linked, copying, done);
}
