/*
 * holdat [-a] [-s FILE] N PROGRAM [ARG...]: runs PROGRAM under ptrace
 * and stops it as it enters its Nth call that may change what a disk
 * holds (writes other than to the terminal, syncs, links, renames,
 * removals, truncations, changes of mode, files made), before the call
 * is made.  With -a it counts every call but those that touch no file
 * or name (memory, signals, clocks, identities), so that each look and
 * each read is a stop too.
 * It then prints "HELD N NAME" on standard error and waits to be killed
 * with the machine; with -s it writes that line to FILE instead, waits
 * until FILE is removed, and lets the program go on.  A program that
 * ends without a hold has its status printed as "NOHOLD STATUS"; the
 * program's status is returned.  x86-64 Linux only: it exists to cut
 * the power of a virtual machine, or let another user in, between two
 * steps of a run.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

static const char *
changes(const struct user_regs_struct &r)
{
	switch (r.orig_rax) {
	case SYS_write:
	case SYS_pwrite64:
	case SYS_writev:
		return r.rdi > 2 ? "write" : nullptr;
	case SYS_fsync:
		return "fsync";
	case SYS_fdatasync:
		return "fdatasync";
	case SYS_link:
	case SYS_linkat:
		return "link";
	case SYS_rename:
	case SYS_renameat:
	case SYS_renameat2:
		return "rename";
	case SYS_unlink:
	case SYS_unlinkat:
		return "unlink";
	case SYS_ftruncate:
		return "ftruncate";
	case SYS_fallocate:
		return "fallocate";
	case SYS_fchmod:
		return "fchmod";
	case SYS_fchown:
		return "fchown";
	case SYS_fsetxattr:
		return "fsetxattr";
	case SYS_openat:
		return (r.rdx & O_CREAT) != 0 ? "create" : nullptr;
	default:
		return nullptr;
	}
}

/* The calls that neither look at nor change a file or a name. */
static bool
inert(long call)
{
	switch (call) {
	case SYS_brk:
	case SYS_mmap:
	case SYS_munmap:
	case SYS_mprotect:
	case SYS_madvise:
	case SYS_arch_prctl:
	case SYS_set_tid_address:
	case SYS_set_robust_list:
	case SYS_rseq:
	case SYS_prlimit64:
	case SYS_getrandom:
	case SYS_futex:
	case SYS_rt_sigaction:
	case SYS_rt_sigprocmask:
	case SYS_rt_sigreturn:
	case SYS_getpid:
	case SYS_getuid:
	case SYS_geteuid:
	case SYS_getgid:
	case SYS_getegid:
	case SYS_getgroups:
	case SYS_clock_gettime:
	case SYS_exit_group:
		return true;
	default:
		return false;
	}
}

static const char *
counted(const struct user_regs_struct &r, bool every)
{
	const char *what = changes(r);
	if (what != nullptr || !every)
		return what;
	if (r.orig_rax == SYS_write || r.orig_rax == SYS_writev ||
	    inert(static_cast<long>(r.orig_rax)))
		return nullptr;
	return "look";
}

/* Says where the run stands in file, and waits until file is gone. */
static int
hold(const char *file, long n, const char *what)
{
	char tmp[4096];
	FILE *f;

	snprintf(tmp, sizeof tmp, "%s.new", file);
	if ((f = fopen(tmp, "w")) == nullptr)
		return -1;
	fprintf(f, "HELD %ld %s\n", n, what);
	if (fclose(f) == EOF || rename(tmp, file) == -1)
		return -1;
	while (access(file, F_OK) == 0)
		usleep(1000);
	return 0;
}

int
main(int argc, char *argv[])
{
	struct user_regs_struct regs;
	const char *stopfile = nullptr;
	long n, seen = 0;
	int st, entering = 1;
	bool every = false;
	pid_t pid;

	if (argc > 1 && strcmp(argv[1], "-a") == 0) {
		every = true;
		argc--;
		argv++;
	}
	if (argc > 2 && strcmp(argv[1], "-s") == 0) {
		stopfile = argv[2];
		argc -= 2;
		argv += 2;
	}
	if (argc < 3 || (n = atol(argv[1])) < 1) {
		fprintf(stderr,
		    "usage: holdat [-a] [-s FILE] N PROGRAM [ARG...]\n");
		return 2;
	}
	if ((pid = fork()) == -1)
		return 2;
	if (pid == 0) {
		ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
		raise(SIGSTOP);
		execv(argv[2], argv + 2);
		_exit(127);
	}
	if (waitpid(pid, &st, 0) != pid)
		return 2;
	ptrace(PTRACE_SETOPTIONS, pid, nullptr,
	    reinterpret_cast<void *>(
		PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
	for (int sig = 0;;) {
		if (ptrace(PTRACE_SYSCALL, pid, nullptr,
			reinterpret_cast<void *>(static_cast<long>(sig))) == -1)
			return 2;
		sig = 0;
		if (waitpid(pid, &st, 0) != pid)
			return 2;
		if (WIFEXITED(st) || WIFSIGNALED(st)) {
			int status = WIFEXITED(st) ? WEXITSTATUS(st) :
						     128 + WTERMSIG(st);
			if (seen < n)
				fprintf(stderr, "NOHOLD %d\n", status);
			return status;
		}
		if (!WIFSTOPPED(st))
			continue;
		if (WSTOPSIG(st) != (SIGTRAP | 0x80)) {
			/* The stop after exec, and signals, go on as they were. */
			if (WSTOPSIG(st) != SIGTRAP && WSTOPSIG(st) != SIGSTOP)
				sig = WSTOPSIG(st);
			continue;
		}
		if (entering &&
		    ptrace(PTRACE_GETREGS, pid, nullptr, &regs) == 0) {
			const char *what = counted(regs, every);
			if (what != nullptr && ++seen == n) {
				if (stopfile == nullptr) {
					fprintf(
					    stderr, "HELD %ld %s\n", n, what);
					for (;;)
						pause();
				}
				if (hold(stopfile, n, what) == -1)
					return 2;
			}
		}
		entering = !entering;
	}
}
