#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

Child
start(const std::string &dir, const std::vector<std::string> &args,
    long long fsize)
{
	int out[2], err[2];
	Child r;

	/* Each run gets its own pipes, not those of the runs beside it. */
	if (pipe2(out, O_CLOEXEC) == -1)
		return r;
	if (pipe2(err, O_CLOEXEC) == -1) {
		close(out[0]);
		close(out[1]);
		return r;
	}
	if ((r.pid = fork()) == 0) {
		std::vector<char *> argv;
#ifdef VARDLE_EMULATOR
		static const char *const emulator[] = { VARDLE_EMULATOR };
		for (const char *e : emulator)
			argv.push_back(const_cast<char *>(e));
		argv.push_back(const_cast<char *>(VARDLE_BIN));
		const char *program = emulator[0];
#else
		argv.push_back(const_cast<char *>("vardle"));
		const char *program = VARDLE_BIN;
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
		/* A run that hangs is killed, and fails its test. */
		alarm(30);
		if (chdir(dir.c_str()) == 0)
			execv(program, argv.data());
		_exit(127);
	}
	close(out[1]);
	close(err[1]);
	r.out = out[0];
	r.err = err[0];
	return r;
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
