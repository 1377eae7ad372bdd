/*
 * The same runs on each filesystem users keep text on, each mounted for
 * one test on an image, directory or server of its own: the list is the
 * test suite's instantiation below, which doc/filesystems.md's table
 * follows.
 *
 * Each test lives in a mount namespace of its own, and every daemon it
 * starts is killed with it, so that whatever it mounted goes when it
 * ends, however it ends; loop devices are attached to clear themselves
 * once nothing holds them.  What a filesystem cannot hold (links,
 * FIFOs, owners, names that differ in case) is found out first, and
 * the rows that need it are skipped with the reason printed.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/loop.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "table.h"

namespace {

/* A user that owns nothing here. */
const uid_t stranger = 12345;

/* The stranger, as a member of group too where that is not -1. */
static Who
as(gid_t group)
{
	Who w{ stranger, stranger, {} };

	if (group != static_cast<gid_t>(-1))
		w.groups.push_back(group);
	return w;
}

/*
 * Why runs at once are not tried where an open file cannot be renamed
 * (SMB): runs that wait for their turn hold the temporary file open.
 */
const char *const runsholdopen =
    "no open file is renamed here, and waiting runs hold theirs open";
/*
 * Nor where a file just made may get the number of one just removed or
 * renamed: runs there know their files apart and never mix them, but
 * under load some fail (README: one at a time there).
 */
const char *const numbersreused =
    "a new file may get the number of one removed or renamed here";

/* What a filesystem holds, found out by trying. */
struct Caps {
	bool folds = false, symlinks = false, fifos = false, owners = false;
	bool links = false, counted = false; /* hard links; st_nlink counts */
	bool oneino = false; /* a file's names share its inode number */
	bool modes = false, noreplace = false, locks = false;
	bool reach = false;      /* another user can reach files here */
	bool shared = false;     /* two may hold one file's exclusive lock */
	bool openrename = false; /* a file that is open may be renamed */
	bool reused = false; /* a new file may get the number of one removed */
	bool acls = false;   /* access lists, as Linux keeps them */
	bool renumbers =
	    false; /* a new file may get the number of one renamed */
};

/*
 * Access lists as Linux keeps them, in the attribute's own bytes: a
 * version, then for each entry its kind, its rights and, for a named
 * user or group, the id.  Entries must come in the order of their
 * kinds and ids, as here.
 */
enum {
	ownerentry = 1,
	userentry = 2,
	groupentry = 4,
	namedgroup = 8,
	maskentry = 16,
	otherentry = 32,
};

struct Entry {
	uint16_t tag, perm;
	uint32_t id;
};

std::string
aclbytes(const std::vector<Entry> &entries)
{
	std::string s;
	auto put32 = [&](uint32_t v) {
		for (int i = 0; i < 4; i++)
			s += static_cast<char>(v >> (8 * i) & 0xff);
	};
	auto put16 = [&](uint16_t v) {
		s += static_cast<char>(v & 0xff);
		s += static_cast<char>(v >> 8);
	};
	put32(2);
	for (const Entry &e : entries) {
		put16(e.tag);
		put16(e.perm);
		put32(e.tag == userentry || e.tag == namedgroup ? e.id :
								  0xffffffffu);
	}
	return s;
}

/* Sets path's access list, or with dflt its default list; whether it took. */
bool
setacl(const std::string &path, const std::vector<Entry> &entries,
    bool dflt = false)
{
	std::string b = aclbytes(entries);
	return setxattr(path.c_str(),
		   dflt ? "system.posix_acl_default" :
			  "system.posix_acl_access",
		   b.data(), b.size(), 0) == 0;
}

/* path's access list as its bytes; "" for none. */
std::string
getacl(const std::string &path)
{
	char buf[4096];
	ssize_t n =
	    getxattr(path.c_str(), "system.posix_acl_access", buf, sizeof buf);
	return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

class Mounted : public Rows, public testing::WithParamInterface<const char *> {
      protected:
	std::string top, mnt;
	std::string base; /* where on the mount the tests' files go */
	int smbfeed = -1; /* what smbd reads, for as long as it is to run */
	bool etcbound = false; /* /etc/davfs2 has the test's own over it */
	bool runbound = false; /* /run has the test's own over it */
	bool davfs = false;    /* mounted by davfs2, whose daemon is apart */
	std::vector<pid_t> daemons; /* sshd */
	pid_t fused = -1;           /* the FUSE daemon */
	bool mounted = false;
	int loopfd = -1;
	Caps caps;

	void
	SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << GetParam() << ": mounting needs root";
		Scratch::SetUp();
		top = dir;
		mnt = top + "/m";
		/* Another user must be able to pass through to the mount. */
		ASSERT_EQ(chmod(top.c_str(), 0711), 0);
		if (unshare(CLONE_NEWNS) == -1 ||
		    mount("none", "/", NULL, MS_REC | MS_PRIVATE, NULL) == -1)
			GTEST_SKIP()
			    << GetParam()
			    << ": no mount namespace: " << strerror(errno);
		ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
		std::string why = mountfs(GetParam());
		if (!why.empty())
			GTEST_SKIP() << GetParam() << ": " << why;
		mounted = true;
		if (base.empty())
			base = mnt;
		dir = base + "/w";
		ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << strerror(errno);
		probe();
		/*
		 * gvfs's WebDAV stops answering after 32 renames on one
		 * mount, for good (gvfsd-dav keeps one of its connections
		 * for every MOVE): only the test that counts its runs is
		 * tried there, and the suite never hangs on it.
		 */
		const std::string test = testing::UnitTest::GetInstance()
					     ->current_test_info()
					     ->name();
		if (strcmp(GetParam(), "gvfs_dav") == 0 &&
		    test.rfind("FewRuns", 0) != 0)
			GTEST_SKIP()
			    << GetParam() << ": at most 32 renames a mount";
	}

	/*
	 * A FUSE daemon ends by itself once its filesystem is unmounted.
	 * It is never asked to end while the filesystem is still mounted:
	 * one on a block device (exFAT, NTFS) would unmount it itself and
	 * wait for an answer from itself for ever.  Killed, it can wait for
	 * nothing.
	 */
	void
	TearDown() override
	{
		bool gone = !mounted;

		/*
		 * umount.davfs waits for davfs2's daemon, which writes its
		 * cache in the scratch folder until it ends.
		 */
		if (davfs && mounted)
			sh("umount '" + mnt + "'");

		for (int i = 0; i < 100 && !gone; i++)
			if (!(gone = umount2(mnt.c_str(), 0) == 0 ||
				    errno != EBUSY))
				usleep(20000);
		if (!gone) {
			if (fused > 0)
				kill(fused, SIGKILL);
			umount2(mnt.c_str(), MNT_DETACH);
		}
		if (fused > 0)
			reap(fused, 200);
		/* A daemon may have mounted after the test gave up on it. */
		umount2(mnt.c_str(), MNT_DETACH);
		for (pid_t p : daemons)
			kill(p, SIGTERM);
		for (pid_t p : daemons)
			reap(p, 100);
		if (loopfd != -1)
			close(loopfd);
		if (smbfeed != -1)
			close(smbfeed);
		/* The next test's namespace starts as a copy of this one. */
		if (etcbound)
			umount2("/etc/davfs2", MNT_DETACH);
		if (runbound)
			umount2("/run", MNT_DETACH);
		if (!top.empty()) {
			dir = top;
			Scratch::TearDown();
		}
	}

	/* Waits ticks hundredths of a second for p to end, then kills it. */
	static void
	reap(pid_t p, int ticks)
	{
		for (int i = 0; i < ticks; i++) {
			if (waitpid(p, NULL, WNOHANG) == p)
				return;
			usleep(10000);
		}
		kill(p, SIGKILL);
		waitpid(p, NULL, 0);
	}

	static bool
	sh(const std::string &cmd)
	{
		std::string full =
		    "PATH=/usr/sbin:/sbin:$PATH; (" + cmd + ") >/dev/null 2>&1";
		return system(full.c_str()) == 0;
	}

	static bool
	have(const char *cmd)
	{
		return sh(std::string("command -v ") + cmd);
	}

	/*
	 * Starts a daemon in the foreground, to die with this process, with
	 * what it prints in a file beside the mount, and reading the
	 * descriptor in where that is not -1, else nothing.
	 */
	pid_t
	spawn(const std::vector<std::string> &args, int in = -1)
	{
		pid_t p = helper();

		if (p == 0) {
			std::vector<char *> argv;
			for (const std::string &a : args)
				argv.push_back(const_cast<char *>(a.c_str()));
			argv.push_back(NULL);
			int log = open((top + "/daemon.log").c_str(),
			    O_WRONLY | O_CREAT | O_APPEND, 0644);
			int null = open("/dev/null", O_RDONLY);
			dup2(in != -1 ? in : null, 0);
			dup2(log, 1);
			dup2(log, 2);
			setenv("PATH", "/usr/sbin:/sbin:/usr/bin:/bin", 1);
			execvp(argv[0], argv.data());
			_exit(127);
		}
		if (p > 0)
			daemons.push_back(p);
		return p;
	}

	/* Whether path is a mount point, by this process's table. */
	static bool
	ismount(const std::string &path)
	{
		std::ifstream t("/proc/self/mountinfo");
		std::string line;

		while (std::getline(t, line)) {
			size_t a = line.find(' '), b;
			for (int field = 0; field < 3 && a != std::string::npos;
			     field++)
				a = line.find(' ', a + 1);
			if (a == std::string::npos ||
			    (b = line.find(' ', a + 1)) == std::string::npos)
				continue;
			if (line.compare(a + 1, b - a - 1, path) == 0)
				return true;
		}
		return false;
	}

	/*
	 * Waits up to thirty seconds for daemon p to have mounted mnt: cryfs
	 * takes seconds to derive its key, more with other tests beside it.
	 */
	std::string
	waitmount(pid_t p)
	{
		for (int i = 0; i < 3000; i++) {
			if (ismount(mnt))
				return "";
			if (p <= 0 || waitpid(p, NULL, WNOHANG) == p)
				break;
			usleep(10000);
		}
		return "the daemon did not mount (see " + top + "/daemon.log)";
	}

	/* An image file of size bytes, sparse. */
	std::string
	image(const std::string &size)
	{
		std::string img = top + "/disk.img";
		return sh("truncate -s " + size + " '" + img + "'") ? img : "";
	}

	/*
	 * A loop device on img that detaches itself once nothing holds it:
	 * this process holds it until the daemon has it open.
	 */
	std::string
	attach(const std::string &img)
	{
		int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
		int fd = open(img.c_str(), O_RDWR | O_CLOEXEC);
		std::string dev;

		for (int tries = 0; ctl != -1 && fd != -1 && tries < 20;
		     tries++) {
			int n = ioctl(ctl, LOOP_CTL_GET_FREE);
			if (n < 0)
				break;
			dev = "/dev/loop" + std::to_string(n);
			int lfd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
			if (lfd == -1)
				break;
			if (ioctl(lfd, LOOP_SET_FD, fd) == -1) {
				close(lfd);
				continue; /* another took it first */
			}
			struct loop_info64 info;
			memset(&info, 0, sizeof info);
			info.lo_flags = LO_FLAGS_AUTOCLEAR;
			if (ioctl(lfd, LOOP_SET_STATUS64, &info) == -1) {
				ioctl(lfd, LOOP_CLR_FD, 0);
				close(lfd);
				break;
			}
			loopfd = lfd;
			break;
		}
		if (ctl != -1)
			close(ctl);
		if (fd != -1)
			close(fd);
		return loopfd != -1 ? dev : "";
	}

	/* Mounts a kernel filesystem made on an image with mkfs. */
	std::string
	mkfs(const char *type, const std::string &mkcmd, const char *size)
	{
		std::string img = image(size);
		if (!have(("mkfs." + std::string(type)).c_str()))
			return std::string("no mkfs.") + type;
		if (img.empty() || !sh(mkcmd + " '" + img + "'"))
			return std::string("mkfs.") + type + " failed";
		if (!sh("mount -t " + std::string(type) + " -o loop '" + img +
			"' '" + mnt + "'"))
			return "no loop device to mount it on";
		return "";
	}

	/* Makes dirs below top for an overlay, lower, upper and work. */
	bool
	layers()
	{
		for (const char *d : { "/lower", "/upper", "/work" })
			if (mkdir((top + d).c_str(), 0755) == -1)
				return false;
		return true;
	}

	std::string
	fuse(const char *cmd, std::vector<std::string> args)
	{
		if (access("/dev/fuse", R_OK | W_OK) == -1)
			return "no /dev/fuse";
		if (!have(cmd))
			return std::string("no ") + cmd;
		args.insert(args.begin(), cmd);
		fused = spawn(args);
		daemons.pop_back();
		return waitmount(fused);
	}

	std::string
	mountfs(const std::string &kind)
	{
		if (kind == "ext4")
			return mkfs("ext4", "mkfs.ext4 -q -F", "64M");
		if (kind == "xfs")
			return mkfs("xfs", "mkfs.xfs -q -f", "320M");
		if (kind == "btrfs")
			return mkfs("btrfs", "mkfs.btrfs -q -f", "256M");
		if (kind == "tmpfs")
			return mount("vardle", mnt.c_str(), "tmpfs", 0,
				   "size=64m") == 0 ?
			    "" :
			    std::string("no tmpfs: ") + strerror(errno);
		if (kind == "overlay") {
			std::string o = "lowerdir=" + top +
			    "/lower,upperdir=" + top + "/upper,workdir=" + top +
			    "/work";
			if (!layers())
				return "no directories for the layers";
			return mount("overlay", mnt.c_str(), "overlay", 0,
				   o.c_str()) == 0 ?
			    "" :
			    std::string("no overlay here: ") + strerror(errno);
		}
		if (kind == "fuse_overlayfs") {
			if (!layers())
				return "no directories for the layers";
			return fuse("fuse-overlayfs",
			    { "-f", "-o",
				"lowerdir=" + top + "/lower,upperdir=" + top +
				    "/upper,workdir=" + top + "/work",
				mnt });
		}
		if (kind == "bindfs") {
			std::string src = top + "/src";
			mkdir(src.c_str(), 0755);
			return fuse("bindfs", { "-f", src, mnt });
		}
		if (kind == "ntfs_3g") {
			std::string img = image("64M");
			if (!have("mkfs.ntfs"))
				return "no mkfs.ntfs";
			if (img.empty() ||
			    !sh("mkfs.ntfs -q -F -f '" + img + "'"))
				return "mkfs.ntfs failed";
			return fuse("ntfs-3g",
			    { "-o", "permissions,no_detach", img, mnt });
		}
		if (kind == "fat32") {
			/* fusefat reads the image itself; it keeps no modes. */
			std::string img = image("64M");
			if (!have("mkfs.vfat"))
				return "no mkfs.vfat";
			if (img.empty() || !sh("mkfs.vfat -F 32 '" + img + "'"))
				return "mkfs.vfat failed";
			return fuse("fusefat", { "-f", "-o", "rw+", img, mnt });
		}
		if (kind == "exfat") {
			std::string img = image("64M"), dev;
			if (!have("mkfs.exfat"))
				return "no mkfs.exfat";
			if (img.empty() || !sh("mkfs.exfat '" + img + "'"))
				return "mkfs.exfat failed";
			if ((dev = attach(img)).empty())
				return "no loop device";
			/* -d keeps it in the foreground; what it says goes to the log. */
			std::string why =
			    fuse("mount.exfat-fuse", { "-d", dev, mnt });
			close(loopfd);
			loopfd = -1;
			return why;
		}
		if (kind == "gocryptfs")
			return gocryptfs();
		if (kind == "rclone") {
			std::string src = top + "/src";
			mkdir(src.c_str(), 0755);
			return fuse("rclone",
			    { "mount", src, mnt, "--vfs-cache-mode", "writes",
				"--cache-dir", top + "/cache", "--config",
				"/dev/null" });
		}
		if (kind == "mergerfs") {
			mkdir((top + "/b1").c_str(), 0755);
			mkdir((top + "/b2").c_str(), 0755);
			return fuse("mergerfs",
			    { "-f", top + "/b1:" + top + "/b2", mnt });
		}
		if (kind == "unionfs") {
			mkdir((top + "/rw").c_str(), 0755);
			mkdir((top + "/ro").c_str(), 0755);
			return fuse("unionfs",
			    { "-f", "-o", "cow",
				top + "/rw=RW:" + top + "/ro=RO", mnt });
		}
		if (kind == "encfs" || kind == "cryfs" || kind == "securefs")
			return encrypted(kind);
		if (kind == "smb")
			return smb();
		if (kind == "webdav")
			return webdav();
		if (kind == "rclone_smb")
			return rclonesmb();
		if (kind == "gvfs_nfs")
			return nfs();
		if (kind == "gvfs_smb")
			return gvfssmb();
		if (kind == "gvfs_dav")
			return gvfsdav();
		if (kind == "sshfs")
			return sshfs();
		return "unknown filesystem";
	}

	std::string
	gocryptfs()
	{
		std::string cipher = top + "/cipher", pass = top + "/pass";
		std::random_device rd;
		if (!have("gocryptfs"))
			return "no gocryptfs";
		/* A password for this one volume, which goes with the test. */
		std::ofstream(pass)
		    << std::to_string(rd()) << std::to_string(rd()) << "\n";
		chmod(pass.c_str(), 0600);
		if (mkdir(cipher.c_str(), 0700) == -1 ||
		    !sh("gocryptfs -q -init -scryptn 10 -passfile '" + pass +
			"' '" + cipher + "'"))
			return "gocryptfs -init failed";
		return fuse("gocryptfs",
		    { "-fg", "-q", "-passfile", pass, cipher, mnt });
	}

	/*
	 * An encrypted directory of encfs, cryfs or securefs, made with a
	 * password of its own.
	 */
	std::string
	encrypted(const std::string &kind)
	{
		std::string cipher = top + "/cipher", pass = top + "/pass";
		std::random_device rd;
		std::string word = std::to_string(rd()) + std::to_string(rd());
		if (!have(kind.c_str()))
			return "no " + kind;
		std::ofstream(pass) << word << "\n";
		chmod(pass.c_str(), 0600);
		if (mkdir(cipher.c_str(), 0700) == -1)
			return "no directory for the cipher text";
		if (kind == "encfs")
			return fuse("encfs",
			    { "-f", "--standard",
				"--extpass=cat '" + pass + "'", cipher, mnt });
		if (kind == "securefs") {
			if (!sh("securefs create '" + cipher + "' --pass " +
				word))
				return "securefs create failed";
			return fuse("securefs",
			    { "mount", cipher, mnt, "--pass", word });
		}
		/* cryfs reads its password from standard input alone. */
		setenv("CRYFS_FRONTEND", "noninteractive", 1);
		setenv("CRYFS_NO_UPDATE_CHECK", "true", 1);
		return fuse("sh",
		    { "-c",
			"exec cryfs -f '" + cipher + "' '" + mnt + "' < '" +
			    pass + "'" });
	}

	/* A free port on 127.0.0.1, as the kernel picks one. */
	static int
	freeport()
	{
		struct sockaddr_in a;
		socklen_t n = sizeof a;
		int s = socket(AF_INET, SOCK_STREAM, 0), port = -1;

		memset(&a, 0, sizeof a);
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (s != -1 &&
		    bind(s, reinterpret_cast<struct sockaddr *>(&a),
			sizeof a) == 0 &&
		    getsockname(
			s, reinterpret_cast<struct sockaddr *>(&a), &n) == 0)
			port = ntohs(a.sin_port);
		if (s != -1)
			close(s);
		return port;
	}

	static bool
	listening(int port)
	{
		struct sockaddr_in a;
		int s = socket(AF_INET, SOCK_STREAM, 0);
		bool ok;

		memset(&a, 0, sizeof a);
		a.sin_family = AF_INET;
		a.sin_port = htons(static_cast<uint16_t>(port));
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		ok = s != -1 &&
		    connect(s, reinterpret_cast<struct sockaddr *>(&a),
			sizeof a) == 0;
		if (s != -1)
			close(s);
		return ok;
	}

	/*
	 * An sshd of the test's own on 127.0.0.1, with host and client keys
	 * made for it, and sshfs checking the host key it was given.
	 */
	std::string
	sshfs()
	{
		std::string ssh = top + "/ssh", remote = top + "/remote";
		int port = freeport();
		if (!have("sshfs") || access("/usr/sbin/sshd", X_OK) == -1 ||
		    !have("ssh-keygen"))
			return "no sshfs, sshd or ssh-keygen";
		if (port < 0 || mkdir(ssh.c_str(), 0700) == -1 ||
		    mkdir(remote.c_str(), 0755) == -1 ||
		    !sh("ssh-keygen -q -t ed25519 -N '' -f '" + ssh +
			"/host' && ssh-keygen -q -t ed25519 -N '' -f '" + ssh +
			"/client'"))
			return "no keys";
		/* sshd wants its privilege-separation directory. */
		mkdir("/run/sshd", 0755);
		std::ofstream(ssh + "/sshd_config")
		    << "Port " << port << "\nListenAddress 127.0.0.1\n"
		    << "HostKey " << ssh << "/host\n"
		    << "AuthorizedKeysFile " << ssh << "/client.pub\n"
		    << "PidFile none\nPermitRootLogin prohibit-password\n"
		    << "PasswordAuthentication no\n"
		    << "KbdInteractiveAuthentication no\nUsePAM no\n"
		    << "StrictModes no\nSubsystem sftp internal-sftp\n";
		if (!sh("printf '[127.0.0.1]:" + std::to_string(port) +
			" %s\\n' \"$(cat '" + ssh + "/host.pub')\" > '" + ssh +
			"/known'"))
			return "no known_hosts";
		pid_t sshd = spawn({ "/usr/sbin/sshd", "-D", "-e", "-f",
		    ssh + "/sshd_config" });
		for (int i = 0; i < 500 && !listening(port); i++) {
			if (waitpid(sshd, NULL, WNOHANG) == sshd)
				return "sshd did not start (see " + top +
				    "/daemon.log)";
			usleep(10000);
		}
		return fuse("sshfs",
		    { "-f", "-F", "/dev/null", "-p", std::to_string(port), "-o",
			"IdentityFile=" + ssh + "/client,UserKnownHostsFile=" +
			    ssh + "/known,GlobalKnownHostsFile=/dev/null," +
			    "StrictHostKeyChecking=yes,BatchMode=yes," +
			    "IdentitiesOnly=yes",
			"root@127.0.0.1:" + remote, mnt });
	}

	/* Brings up loopback, all that a new network namespace has. */
	static bool
	loopback()
	{
		struct ifreq ifr;
		int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		bool ok;

		memset(&ifr, 0, sizeof ifr);
		strcpy(ifr.ifr_name, "lo");
		ok = s != -1 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
		ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
		ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
		if (s != -1)
			close(s);
		return ok;
	}

	/*
	 * A samba server of the test's own, on 127.0.0.1 in a network
	 * namespace that has loopback alone, sharing a directory as
	 * "share" to guests, as root.
	 */
	std::string
	smbserver()
	{
		std::string s = top + "/smb", share = top + "/share";

		if (access("/usr/sbin/smbd", X_OK) == -1)
			return "no smbd";
		if (unshare(CLONE_NEWNET) == -1 || !loopback())
			return "no network namespace of its own";
		for (const std::string &d : { s, share, s + "/private",
			 s + "/lock", s + "/state", s + "/cache", s + "/pid" })
			if (mkdir(d.c_str(), 0755) == -1)
				return "no room for samba";
		std::ofstream(s + "/smb.conf")
		    << "[global]\nserver role = standalone server\n"
		    << "map to guest = Bad User\nguest account = root\n"
		    << "private dir = " << s << "/private\n"
		    << "lock directory = " << s << "/lock\n"
		    << "state directory = " << s << "/state\n"
		    << "cache directory = " << s << "/cache\n"
		    << "pid directory = " << s << "/pid\n"
		    << "ncalrpc dir = " << s << "/pid/ncalrpc\n"
		    << "log file = " << s << "/log.%m\n"
		    << "interfaces = lo\nbind interfaces only = yes\n"
		    << "smb ports = 445\ndisable netbios = yes\n"
		    << "load printers = no\nprinting = bsd\n"
		    << "printcap name = /dev/null\ndisable spoolss = yes\n"
		    << "server min protocol = SMB2\n"
		    << "[share]\npath = " << share << "\nread only = no\n"
		    << "guest ok = yes\nforce user = root\n";
		/*
		 * smbd in the foreground ends, taking its process group with
		 * it, once its standard input ends: the test keeps that open
		 * until it ends.
		 */
		int feed[2];
		if (pipe2(feed, O_CLOEXEC) == -1)
			return "no pipe";
		pid_t smbd = spawn({ "/usr/sbin/smbd", "-F", "--debug-stdout",
				       "-s", s + "/smb.conf" },
		    feed[0]);
		close(feed[0]);
		smbfeed = feed[1];
		for (int i = 0; i < 1000 && !listening(445); i++) {
			if (waitpid(smbd, NULL, WNOHANG) == smbd)
				return "smbd did not start (see " + top +
				    "/daemon.log)";
			usleep(10000);
		}
		return "";
	}

	/*
	 * The samba server, through smbnetfs, the FUSE client for SMB,
	 * which shows the whole neighbourhood under the mount.
	 */
	std::string
	smb()
	{
		std::string home = top + "/home";

		if (!have("smbnetfs"))
			return "no smbnetfs";
		std::string why = smbserver();
		if (!why.empty())
			return why;
		if (mkdir(home.c_str(), 0755) == -1 ||
		    mkdir((home + "/.smb").c_str(), 0755) == -1)
			return "no room for smbnetfs";
		std::ofstream(home + "/.smb/smbnetfs.conf")
		    << "show_$_shares \"false\"\nsmb_timeout 10000\n";
		std::ofstream(home + "/.smb/smbnetfs.auth")
		    << "auth \"127.0.0.1\" \"guest\" \"\"\n";
		std::ofstream(home + "/.smb/smb.conf");
		if (chmod((home + "/.smb/smbnetfs.auth").c_str(), 0600) == -1)
			return "no smbnetfs.auth";
		why = fuse("sh",
		    { "-c",
			"HOME='" + home + "' exec smbnetfs -f '" + mnt + "'" });
		if (!why.empty())
			return why;
		/* The share shows once smbnetfs has asked the server for it. */
		base = mnt + "/127.0.0.1/share";
		struct stat sb;
		for (int i = 0; i < 1000; i++) {
			if (stat(base.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode))
				return "";
			usleep(10000);
		}
		return "smbnetfs shows no share (see " + top + "/daemon.log)";
	}

	/* The samba server, through rclone's SMB remote, as rclone mounts it. */
	std::string
	rclonesmb()
	{
		if (!have("rclone"))
			return "no rclone";
		std::string why = smbserver();
		if (!why.empty())
			return why;
		return fuse("rclone",
		    { "mount", ":smb,host=127.0.0.1,user=guest:share", mnt,
			"--vfs-cache-mode", "writes", "--cache-dir",
			top + "/cache", "--config", "/dev/null" });
	}

	/*
	 * An apache2 WebDAV server of the test's own (mod_dav), on
	 * 127.0.0.1 in a network namespace that has loopback alone.
	 */
	std::string
	davserver()
	{
		std::string d = top + "/dav", www = d + "/www",
			    etc = d + "/etc";
		struct passwd *pw = getpwnam("www-data");

		if (access("/usr/sbin/apache2", X_OK) == -1 ||
		    access("/usr/lib/apache2/modules/mod_dav_fs.so", R_OK) ==
			-1 ||
		    pw == NULL)
			return "no apache2 or mod_dav";
		if (unshare(CLONE_NEWNET) == -1 || !loopback())
			return "no network namespace of its own";
		for (const std::string &p :
		    { d, www, d + "/lock", etc, d + "/cache" })
			if (mkdir(p.c_str(), 0755) == -1)
				return "no room for the server";
		if (chown(www.c_str(), pw->pw_uid, pw->pw_gid) == -1 ||
		    chown((d + "/lock").c_str(), pw->pw_uid, pw->pw_gid) == -1)
			return "no www-data";
		const std::string mods = "/usr/lib/apache2/modules/";
		std::ofstream(d + "/httpd.conf")
		    << "ServerRoot " << d << "\nServerName localhost\n"
		    << "Listen 127.0.0.1:80\n"
		    << "LoadModule mpm_event_module " << mods
		    << "mod_mpm_event.so\n"
		    << "LoadModule authz_core_module " << mods
		    << "mod_authz_core.so\n"
		    << "LoadModule dav_module " << mods << "mod_dav.so\n"
		    << "LoadModule dav_fs_module " << mods << "mod_dav_fs.so\n"
		    << "User www-data\nGroup www-data\n"
		    << "PidFile " << d << "/httpd.pid\n"
		    << "ErrorLog " << d << "/error.log\n"
		    << "DavLockDB " << d << "/lock/DavLock\n"
		    << "DocumentRoot " << www << "\n<Directory " << www
		    << ">\nDav On\nRequire all granted\n</Directory>\n";
		pid_t httpd = spawn({ "/usr/sbin/apache2", "-f",
		    d + "/httpd.conf", "-DFOREGROUND" });
		for (int i = 0; i < 1000 && !listening(80); i++) {
			if (waitpid(httpd, NULL, WNOHANG) == httpd)
				return "apache2 did not start (see " + top +
				    "/daemon.log)";
			usleep(10000);
		}
		return "";
	}

	/*
	 * The WebDAV server, through davfs2.  davfs2 reads its settings
	 * from /etc/davfs2 alone, so a directory of the test's is laid
	 * over that, in the test's mount namespace; it lists directories
	 * in 32 KiB, more than its default buffer.
	 */
	std::string
	webdav()
	{
		std::string d = top + "/dav", etc = d + "/etc";

		if (!have("mount.davfs"))
			return "no davfs2";
		std::string why = davserver();
		if (!why.empty())
			return why;
		std::ofstream(etc + "/davfs2.conf")
		    << "buf_size 256\ncache_dir " << d << "/cache\n";
		std::ofstream(etc + "/secrets")
		    << "http://127.0.0.1/ none none\n";
		if (chmod((etc + "/secrets").c_str(), 0600) == -1 ||
		    mount(etc.c_str(), "/etc/davfs2", NULL, MS_BIND, NULL) ==
			-1)
			return "no /etc/davfs2 of the test's own";
		etcbound = true;
		/* mount.davfs leaves a daemon behind, which ends with the mount. */
		if (!sh("mount -t davfs http://127.0.0.1/ '" + mnt + "' >> '" +
			top + "/daemon.log' 2>&1"))
			return "davfs2 did not mount (see " + top +
			    "/daemon.log)";
		davfs = true;
		return "";
	}

	/*
	 * An NFS server of the test's own (nfs-ganesha, NFSv3, with
	 * rpcbind), on 127.0.0.1 in a network namespace that has loopback
	 * alone, and GNOME's gvfs mounting it through libnfs, as a desktop
	 * does: a D-Bus session of the test's own, gvfsd, and gvfsd-fuse
	 * showing its mounts.  rpcbind keeps its socket in /run, so the
	 * test lays a /run of its own over that.
	 */
	std::string
	nfs()
	{
		std::string d = top + "/nfs", exp = d + "/export";

		for (const char *n : { "/usr/bin/ganesha.nfsd",
			 "/usr/sbin/rpcbind", "/usr/libexec/gvfsd-nfs" })
			if (access(n, X_OK) == -1)
				return std::string("no ") + n;
		if (unshare(CLONE_NEWNET) == -1 || !loopback())
			return "no network namespace of its own";
		for (const std::string &p : { d, exp })
			if (mkdir(p.c_str(), 0700) == -1)
				return "no room for the server";
		if (chmod(exp.c_str(), 0755) == -1 ||
		    mount("vardle", "/run", "tmpfs", 0, "size=1m") == -1)
			return "no /run of the test's own";
		runbound = true;
		std::ofstream(d + "/ganesha.conf")
		    << "NFS_CORE_PARAM { Protocols = 3; }\n"
		    << "NFSV4 { Graceless = true; RecoveryRoot = " << d
		    << "/recovery; }\n"
		    << "EXPORT { Export_Id = 1; Path = " << exp
		    << "; Pseudo = /export; Access_Type = RW;"
		    << " Squash = No_Root_Squash; Protocols = 3;"
		    << " FSAL { Name = VFS; } }\n";
		spawn({ "/usr/sbin/rpcbind", "-f" });
		for (int i = 0; i < 1000 && !listening(111); i++)
			usleep(10000);
		spawn(
		    { "/usr/bin/ganesha.nfsd", "-F", "-f", d + "/ganesha.conf",
			"-L", top + "/daemon.log", "-p", d + "/ganesha.pid" });
		for (int i = 0; i < 1000 && !listening(2049); i++)
			usleep(10000);
		if (!listening(2049))
			return "nfs-ganesha did not start (see " + top +
			    "/daemon.log)";
		return gvfs("nfs://127.0.0.1" + exp, "nfs:", "");
	}

	/*
	 * The WebDAV server, through gvfs, as GNOME's file manager mounts
	 * dav://.  gvfs stops answering after 32 renames on one mount.
	 */
	std::string
	gvfsdav()
	{
		if (access("/usr/libexec/gvfsd-dav", X_OK) == -1)
			return "no gvfsd-dav";
		std::string why = davserver();
		if (!why.empty())
			return why;
		return gvfs("dav://127.0.0.1/", "dav:", "");
	}

	/* The samba server, through gvfs, as a desktop mounts a share. */
	std::string
	gvfssmb()
	{
		if (access("/usr/libexec/gvfsd-smb", X_OK) == -1)
			return "no gvfsd-smb";
		std::string why = smbserver();
		if (!why.empty())
			return why;
		return gvfs(
		    "smb://127.0.0.1/share", "smb-share:", "--anonymous");
	}

	/*
	 * GNOME's gvfs as a desktop runs it, mounting url: a D-Bus session
	 * of the test's own, gvfsd, and gvfsd-fuse showing its mounts on
	 * the test's mount point, where the share is the entry whose name
	 * begins with prefix.  flags go to gio mount.
	 */
	std::string
	gvfs(const std::string &url, const std::string &prefix,
	    const std::string &flags)
	{
		std::string d = top + "/gvfs", bus = d + "/bus",
			    rt = d + "/run";

		for (const char *n : { "/usr/libexec/gvfsd",
			 "/usr/libexec/gvfsd-fuse", "/usr/bin/dbus-daemon",
			 "/usr/bin/gio", "/usr/bin/gdbus" })
			if (access(n, X_OK) == -1)
				return std::string("no ") + n;
		for (const std::string &p : { d, rt, d + "/home" })
			if (mkdir(p.c_str(), 0700) == -1)
				return "no room for gvfs";
		const std::string env =
		    "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus +
		    " XDG_RUNTIME_DIR=" + rt + " HOME=" + d + "/home";
		spawn({ "/usr/bin/dbus-daemon", "--session", "--nofork",
		    "--address=unix:path=" + bus });
		struct stat sb;
		for (int i = 0; i < 1000 && stat(bus.c_str(), &sb) == -1; i++)
			usleep(10000);
		spawn({ "sh", "-c",
		    "exec env " + env + " /usr/libexec/gvfsd --no-fuse" });
		/* The bus may not answer yet, nor gvfsd have its name. */
		bool up = false;
		for (int i = 0; i < 100 && !up; i++)
			if (!(up = sh("env " + env +
				  " gdbus wait --session --timeout 1"
				  " org.gtk.vfs.Daemon")))
				usleep(100000);
		if (!up)
			return "gvfsd did not start (see " + top +
			    "/daemon.log)";
		std::string why = fuse("sh",
		    { "-c",
			"exec env " + env + " /usr/libexec/gvfsd-fuse -f '" +
			    mnt + "'" });
		if (!why.empty())
			return why;
		/* The server may take a moment to answer. */
		for (int i = 0; i < 20; i++) {
			if (sh("env " + env + " timeout 30 gio mount " + flags +
				" '" + url + "' >> '" + top +
				"/daemon.log' 2>&1"))
				break;
			usleep(100000);
		}
		std::error_code ec;
		for (const auto &e :
		    std::filesystem::directory_iterator(mnt, ec))
			if (e.path().filename().string().rfind(prefix, 0) == 0)
				base = e.path().string();
		return base.empty() ? "gvfs did not mount the share (see " +
			top + "/daemon.log)" :
				      "";
	}

	/* Finds out what the filesystem holds, in a directory of its own. */
	void
	probe()
	{
		std::string p = base + "/probe", a = p + "/Name", b = p + "/b";
		struct stat sb;

		ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
		std::ofstream(a) << "x";
		caps.folds = stat((p + "/name").c_str(), &sb) == 0;
		caps.symlinks = symlink("Name", (p + "/s").c_str()) == 0;
		caps.fifos = mkfifo((p + "/f").c_str(), 0600) == 0;
		caps.links = link(a.c_str(), b.c_str()) == 0;
		caps.counted =
		    caps.links && stat(a.c_str(), &sb) == 0 && sb.st_nlink == 2;
		struct stat sl;
		caps.oneino = caps.links && stat(b.c_str(), &sl) == 0 &&
		    sl.st_ino == sb.st_ino;
		caps.owners = chown(a.c_str(), stranger, stranger) == 0 &&
		    stat(a.c_str(), &sb) == 0 && sb.st_uid == stranger;
		caps.modes = chmod(a.c_str(), 0640) == 0 &&
		    stat(a.c_str(), &sb) == 0 && (sb.st_mode & 0777) == 0640;
		{
			const std::vector<Entry> probeacl = { { ownerentry, 6,
								  0 },
				{ userentry, 4, stranger },
				{ groupentry, 0, 0 }, { maskentry, 4, 0 },
				{ otherentry, 0, 0 } };
			caps.acls = caps.modes && setacl(a, probeacl) &&
			    getacl(a) == aclbytes(probeacl);
		}
		caps.noreplace = renameat2(AT_FDCWD, a.c_str(), AT_FDCWD,
				     (p + "/r").c_str(), RENAME_NOREPLACE) == 0;
		int ofd = open((p + "/o").c_str(), O_RDWR | O_CREAT, 0644);
		caps.openrename = ofd != -1 &&
		    rename((p + "/o").c_str(), (p + "/o2").c_str()) == 0;
		if (ofd != -1)
			close(ofd);
		/*
		 * rclone numbers a file by the path it was made under; not
		 * every time under load, so a few tries, and its rows say
		 * so whatever the tries find.
		 */
		struct stat was, now;
		for (int k = 0; k < 5 && !caps.renumbers; k++) {
			std::string n = p + "/n" + std::to_string(k);
			caps.renumbers = close(open(n.c_str(), O_RDWR | O_CREAT,
					     0644)) == 0 &&
			    stat(n.c_str(), &was) == 0 &&
			    rename(n.c_str(), (n + "r").c_str()) == 0 &&
			    close(open(n.c_str(), O_RDWR | O_CREAT, 0644)) ==
				0 &&
			    stat(n.c_str(), &now) == 0 &&
			    now.st_ino == was.st_ino;
		}
		caps.renumbers |= strncmp(GetParam(), "rclone", 6) == 0;
		/* The kind of lock a run holds: fcntl(2)'s, of the open file. */
		struct flock fl = {};
		fl.l_type = F_WRLCK;
		fl.l_whence = SEEK_SET;
		int fd = open((p + "/l").c_str(), O_RDWR | O_CREAT, 0644);
		caps.locks = fd != -1 && fcntl(fd, F_OFD_SETLK, &fl) == 0;
		/* Another process, as another run would be. */
		pid_t other = caps.locks ? helper() : -1;
		if (other == 0) {
			int fd2 = open((p + "/l").c_str(), O_RDWR);
			_exit(fd2 != -1 && fcntl(fd2, F_OFD_SETLK, &fl) == 0);
		}
		int st;
		caps.shared = other > 0 && waitpid(other, &st, 0) == other &&
		    WIFEXITED(st) && WEXITSTATUS(st) == 1;
		/*
		 * gocryptfs, under load, gives a new file the number of one
		 * just removed, as the same file: a waiting run may then take
		 * another's fresh temporary file for the leftover it waited
		 * on (seen in 2 of 60 killed-run tests with six at once).
		 * One run at a time is what holds there.
		 */
		caps.reused = strcmp(GetParam(), "gocryptfs") == 0;
		if (fd != -1)
			close(fd);
		caps.reach = caps.owners && chmod(p.c_str(), 01777) == 0 &&
		    strangercan("touch '" + p + "/theirs' 2>/dev/null");
		sh("rm -rf '" + p + "'");
		printf("holds on %s:%s%s%s%s%s%s%s%s%s%s%s%s\n", GetParam(),
		    caps.folds ? " case folds" : " case matters",
		    !caps.locks     ? ", no locks" :
			caps.shared ? ", locks that two may hold at once" :
				      ", locks",
		    caps.noreplace ? ", no-replace rename" :
				     ", no no-replace rename",
		    caps.openrename ? "" : ", no renaming of open files",
		    caps.modes ? ", modes" : ", no modes",
		    caps.owners ? ", owners" : ", no owners",
		    !caps.links      ? ", no hard links" :
			caps.counted ? ", hard links counted" :
				       ", hard links uncounted",
		    caps.symlinks ? ", symbolic links" : ", no symbolic links",
		    caps.fifos ? ", FIFOs" : ", no FIFOs",
		    caps.acls ? ", access lists" : ", no access lists",
		    caps.renumbers ? ", numbers by path" : "",
		    caps.reach ? ", reached by other users" :
				 ", closed to other users");
	}

	/*
	 * Whether the shell command cmd succeeds when the stranger runs it,
	 * as a member of group too where that is not -1.
	 */
	static bool
	strangercan(
	    const std::string &cmd, gid_t group = static_cast<gid_t>(-1))
	{
		pid_t p = helper();
		int st;

		if (p == 0) {
			if (!become(as(group)))
				_exit(1);
			execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)NULL);
			_exit(127);
		}
		return p > 0 && waitpid(p, &st, 0) == p && WIFEXITED(st) &&
		    WEXITSTATUS(st) == 0;
	}

	/* Why the filesystem cannot hold what a row needs, or "". */
	std::string
	lacks(unsigned n) const
	{
		if ((n & casematters) && caps.folds)
			return "names that differ in case are one file here";
		if ((n & casefolds) && !caps.folds)
			return "names that differ in case are different files "
			       "here";
		if ((n & symlinks) && !caps.symlinks)
			return "no symbolic links";
		if ((n & fifos) && !caps.fifos)
			return "no FIFOs";
		if ((n & hardlinks) && !caps.links)
			return "no hard links";
		return "";
	}

	void
	skipped(const char *what, const std::string &why) const
	{
		printf(
		    "skipped on %s: %s (%s)\n", GetParam(), what, why.c_str());
	}

	/* A fresh directory on the mount for one part of a test. */
	void
	fresh(const std::string &name)
	{
		dir = base + "/w-" + name;
		ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << strerror(errno);
	}
};

INSTANTIATE_TEST_SUITE_P(On, Mounted,
    testing::Values("ext4", "xfs", "btrfs", "tmpfs", "overlay",
	"fuse_overlayfs", "bindfs", "ntfs_3g", "exfat", "gocryptfs", "sshfs",
	"rclone", "mergerfs", "unionfs", "encfs", "cryfs", "securefs", "smb",
	"webdav", "rclone_smb", "fat32", "gvfs_nfs", "gvfs_smb", "gvfs_dav"),
    [](const testing::TestParamInfo<const char *> &i) {
	    return std::string(i.param);
    });

TEST_P(Mounted, Table)
{
	std::vector<Case> rows = cases;
	rows.insert(rows.end(), foldcases.begin(), foldcases.end());

	for (const Case &c : rows) {
		std::string why = lacks(needs(c));
		if (!why.empty()) {
			skipped(c.name, why);
			continue;
		}
		SCOPED_TRACE(c.name);
		fresh(c.name);
		run(c);
	}
}

/* Sixteen runs at a time in one directory, as in the test directory. */
TEST_P(Mounted, RunsAtOnce)
{
	if (caps.shared) {
		skipped("runs at once", "two runs may hold one lock here");
		return;
	}
	if (!caps.openrename) {
		skipped("runs at once", runsholdopen);
		return;
	}
	if (caps.reused || caps.renumbers) {
		skipped("runs at once", numbersreused);
		return;
	}
	std::mt19937 rng(16);
	std::uniform_int_distribution<size_t> small(0, 16384);
	std::vector<std::string> texts;

	for (int i = 0; i < 64; i++)
		texts.push_back(
		    ctext(rng, i % 20 == 3 ? (3u << 20) / 2 : small(rng)));
	atonce(texts, 16);
}

/*
 * Runs one after another in one directory, on one file and on others:
 * each finds the temporary file made afresh, never the file the run
 * before it left under its input's name, whatever numbers the
 * filesystem hands out (rclone gives a new file the number of the path
 * it is made under).
 */
TEST_P(Mounted, RunsOneAfterAnother)
{
	put("a.c", prog);
	put("b.c", "b/**/b");
	for (const char *name : { "a.c", "b.c", "a.c", "b.c", "a.c" }) {
		SCOPED_TRACE(name);
		Outcome r = vardle(dir, { name });
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, banner + report(stem(name) + ".CMT"));
	}
	EXPECT_EQ(files(),
	    (Tree{ { "a.c", stripped }, { "a.CMT", stripped }, { "b.c", "bb" },
		{ "b.CMT", "bb" } }));
}

/*
 * What some filesystems do that the ones mounted here do not, done to a
 * run by strace on each of them: a call held up, or answered with the
 * error such a filesystem gives.  Whatever changes of a file at its
 * close, or while no one holds it, the run knows it again by what
 * cannot change; and a filesystem that lacks a call the run can do
 * without is stripped on all the same.
 * - A second between the last write and the close, at the run's first
 *   removal, that of an old backup: Samba stamps the time of a write at
 *   the close, and smbnetfs shows the new time under the file's new name
 *   first.  (Where the build truncates the file at the end, to give back
 *   room set aside, the truncation is stamped at once, and only builds
 *   without that, such as the BSDs', show it.)
 * - The final rename after the close held up while the kernel is made to
 *   forget what it no longer uses: smbnetfs, as FUSE filesystems that
 *   keep no numbers of their own do, gives a forgotten file a new one,
 *   and a machine short of memory forgets at any time.  A run that knew
 *   its file by its time or its number lost it in these two ("Trouble
 *   giving the file its mode").
 * - No chmod: gvfs's SMB and WebDAV say EOPNOTSUPP, where there are no
 *   modes to protect.
 * - A leftover that opens only for reading: gvfs's NFS (libnfs) says
 *   EOPNOTSUPP to O_RDWR on a file that exists; the leftover is still
 *   the run's own to take over.
 */
TEST_P(Mounted, Emulated)
{
	struct Case {
		const char *name, *trace, *inject;
		bool forget, leftover;
	};
	static const Case cases[] = {
		{ "a second between the last write and the close",
		    "trace=unlinkat",
		    "inject=unlinkat:delay_enter=1200000:when=1", false,
		    false },
		{ "the closed file forgotten before the rename",
		    "trace=renameat,renameat2",
		    "inject=renameat,renameat2:delay_enter=400000:when=2", true,
		    false },
		{ "no chmod", "trace=fchmod,fchmodat",
		    "inject=fchmod,fchmodat:error=EOPNOTSUPP", false, false },
		/* The first open is the one that makes a file, or finds one. */
		{ "a leftover that opens only for reading", "trace=openat",
		    "inject=openat:error=EOPNOTSUPP:when=2", false, true },
	};

	if (!have("strace") || !sh("strace -o /dev/null true")) {
		skipped(
		    "emulated filesystems", "no strace that can trace here");
		return;
	}
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		fresh("case" + std::to_string(&c - cases));
		if (c.forget &&
		    access("/proc/sys/vm/drop_caches", W_OK) == -1) {
			skipped(c.name, "no way to make the kernel forget");
			continue;
		}
		put("a.c", prog);
		std::vector<std::string> tool = { "strace", "-f", "--quiet=all",
			"-o", "/dev/null", "-e", c.trace, "-e", c.inject };
		if (c.leftover) {
			/* As a run killed while it wrote leaves it. */
			put(tmp, "x = a");
			ASSERT_TRUE(
			    !caps.modes || chmod(path(tmp).c_str(), 0600) == 0);
			/* As the run names it: strace matches the name. */
			tool.insert(tool.end() - 4, { "-P", tmp });
		}
		pid_t dropper = -1;
		if (c.forget && (dropper = helper()) == 0)
			for (;;) {
				int fd =
				    open("/proc/sys/vm/drop_caches", O_WRONLY);
				if (fd == -1 || write(fd, "2\n", 2) != 2)
					_exit(1);
				close(fd);
				usleep(50000);
			}
		ASSERT_TRUE(!c.forget || dropper != -1) << strerror(errno);
		Child run = startunder(tool, dir, { "a.c" });
		Outcome r = finish(run);
		if (dropper > 0) {
			kill(dropper, SIGKILL);
			waitpid(dropper, NULL, 0);
		}
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, banner + report("a.CMT"));
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(
		    files(), (Tree{ { "a.c", stripped }, { "a.CMT", prog } }));
	}
}

/*
 * Many runs at once in one directory, on files of one size, as xargs
 * -P16 starts them: a filesystem that gives a new file the number of
 * one before it (rclone numbers files by their paths) must not lead a
 * run to take another's temporary file for its own.  Wherever runs at
 * once may fail, none says it succeeded with text that is not its
 * input's, and no original is lost.
 */
TEST_P(Mounted, RunsAtOnceNeverMixed)
{
	if (!caps.openrename) {
		skipped("runs at once on files of one size", runsholdopen);
		return;
	}
	/*
	 * Where numbers repeat, four at once: sixteen under a loaded
	 * machine also meet rclone's own write-back, which can put an
	 * older text under a name after a rename (0 to 3 of 120 under 30
	 * busy loops, against none of 60 four at a time).
	 */
	const int count = caps.renumbers ? 60 : 120;
	const size_t width = caps.renumbers ? 4 : 16;
	std::vector<std::string> names, texts;
	for (int i = 0; i < count; i++) {
		char n[16];
		snprintf(n, sizeof n, "f%03d", i);
		names.push_back(std::string(n) + ".c");
		texts.push_back(std::string(n) + " /* c */ body\n");
		put(names.back(), texts.back());
	}
	std::vector<Outcome> got = together(dir, names, width);
	Tree t = files();
	int ok = 0;
	std::map<std::string, int> why;
	for (size_t i = 0; i < names.size(); i++) {
		SCOPED_TRACE(names[i]);
		const std::string backup = stem(names[i]) + ".CMT";
		if (got[i].status == 0) {
			ok++;
			EXPECT_EQ(t[names[i]], strip(texts[i]));
			EXPECT_EQ(t[backup], texts[i]);
		} else {
			EXPECT_TRUE(got[i].status == 1 || got[i].status == 2)
			    << got[i].status;
			why[got[i].out.substr(
			    got[i].out.rfind('\n', got[i].out.size() - 2) +
			    1)]++;
		}
		EXPECT_TRUE(t[names[i]] == texts[i] || t[backup] == texts[i]);
	}
	for (const auto &[w, n] : why)
		printf("failed on %s: %d with %s", GetParam(), n, w.c_str());
	/*
	 * Where runs at once are meant to hold, all of them do.  gvfs
	 * fails some writes under so many runs ("Error writing to temp
	 * file", the input whole): the README asks for one run at a time
	 * there.
	 */
	if (!caps.shared && !caps.reused && !caps.renumbers &&
	    strncmp(GetParam(), "gvfs", 4) != 0) {
		EXPECT_EQ(ok, count);
	}
}

/*
 * A few runs, each named with what it costs in renames, which gvfs's
 * WebDAV allows 32 of on a mount: every row and mount can take them.
 * The probe before them costs seven.
 */
TEST_P(Mounted, FewRuns)
{
	struct Row {
		const char *name;
		Tree before;
		std::string arg;
		int status, renames;
		std::string out;
		Tree after;
	};
	const Row rows[] = {
		{ "typical run", { { "p.c", prog } }, "p.c", 0, 1,
		    banner + report("p.CMT"),
		    { { "p.c", stripped }, { "p.CMT", prog } } },
		{ "second run", { { "p.c", stripped }, { "p.CMT", prog } },
		    "p.c", 0, 1, banner + report("p.CMT"),
		    { { "p.c", stripped }, { "p.CMT", stripped } } },
		{ "reserved name", { { "p.CMT", prog } }, "p.CMT", 1, 0,
		    banner + reserved, { { "p.CMT", prog }, { tmp, "" } } },
		{ "missing file", {}, "q.c", 1, 0, openfail("q.c"), {} },
		/* Removing a leftover that is open costs a rename too. */
		{ "leftover", { { "p.c", prog }, { tmp, "x = a" } }, "p.c", 0,
		    2, banner + report("p.CMT"),
		    { { "p.c", stripped }, { "p.CMT", prog } } },
		{ "another directory", { { "d", dirmark }, { "d/p.c", prog } },
		    "d/p.c", 0, 1, banner + report("d/p.CMT"),
		    { { "d", dirmark }, { "d/p.c", stripped },
			{ "d/p.CMT", prog } } },
	};
	int renames = 0;
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		fresh(std::to_string(&row - rows));
		lay(row.before);
		if (row.before.count(tmp) != 0 && caps.modes) {
			ASSERT_EQ(chmod(path(tmp).c_str(), 0600), 0);
		}
		Outcome r = vardle(dir, { row.arg });
		renames += row.renames;
		EXPECT_EQ(r.status, row.status);
		EXPECT_EQ(r.out, row.out);
		EXPECT_EQ(files(), row.after);
	}
	EXPECT_LE(renames + 7, 31);
}

/* Runs killed at random moments lose nothing, and leave nothing in the way. */
TEST_P(Mounted, KilledRunsLoseNothing)
{
	if (caps.shared) {
		skipped(
		    "killed runs at once", "two runs may hold one lock here");
		return;
	}
	if (!caps.openrename) {
		skipped("killed runs at once", runsholdopen);
		return;
	}
	if (caps.reused || caps.renumbers) {
		skipped("killed runs at once", numbersreused);
		return;
	}
	/*
	 * gvfs (NFS and SMB alike), once runs were killed at once, fails
	 * the runs after them for a while (status 1, "Error writing to temp
	 * file", a backup's copy begun): nothing was lost in the rounds
	 * tried, but the runs that follow cannot be made to succeed.
	 */
	if (strncmp(GetParam(), "gvfs", 4) == 0) {
		skipped("killed runs at once",
		    "gvfs fails the runs after them for a while");
		return;
	}
	killed(6, 17);
}

/*
 * A temporary file that is a second name of another file, or of the
 * input: the other file keeps its text, and so does the input.  The run
 * strips into a file of its own: a second name of the input there is
 * taken, as a run killed after its stripped text took its input's name
 * leaves one, and removing it leaves the input as it is.  Only where
 * the filesystem gives two names one number but counts one name (and
 * so cannot tell a second name from the name itself) is it refused.
 */
TEST_P(Mounted, HardLinkedTemp)
{
	if (!caps.links) {
		skipped("the hard-link rows", "no hard links");
		return;
	}
	for (bool toinput : { false, true }) {
		SCOPED_TRACE(
		    toinput ? "linked to the input" : "linked elsewhere");
		fresh(toinput ? "input" : "other");
		put("p.c", prog);
		put("other", "keep");
		ASSERT_EQ(link(path(toinput ? "p.c" : "other").c_str(),
			      path(tmp).c_str()),
		    0);
		Outcome r = vardle(dir, { "p.c" });
		Tree t = files();
		if (toinput && caps.oneino && !caps.counted) {
			EXPECT_EQ(r.out, tempreserved);
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(t,
			    (Tree{ { "p.c", prog }, { "other", "keep" },
				{ tmp, prog } }));
		} else {
			EXPECT_EQ(r.out, banner + report("p.CMT"));
			EXPECT_EQ(r.status, 0);
			EXPECT_EQ(t,
			    (Tree{ { "p.c", stripped }, { "p.CMT", prog },
				{ "other", "keep" } }));
		}
	}
}

/*
 * Another user's temporary file is refused at once, whether or not
 * that user holds it: nothing is written to it and nothing renamed.
 * Its lock holds up no run, one without an input included.
 */
TEST_P(Mounted, ForeignTempRefused)
{
	if (!caps.owners) {
		skipped("the foreign-owner rows", "no owners");
		return;
	}
	for (bool held : { false, true }) {
		SCOPED_TRACE(held ? "held by its owner" : "free");
		fresh(held ? "held" : "free");
		put("p.c", prog);
		put(tmp, "theirs");
		ASSERT_EQ(chmod(path(tmp).c_str(), 0666), 0);
		ASSERT_EQ(chown(path(tmp).c_str(), stranger, stranger), 0);

		int ready[2];
		pid_t holder = -1;
		char c;
		ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
		if (held && (holder = helper()) == 0) {
			int fd = open(path(tmp).c_str(), O_RDONLY);
			if (fd == -1 || flock(fd, LOCK_EX) == -1 ||
			    write(ready[1], "r", 1) != 1)
				_exit(1);
			pause();
			_exit(0);
		}
		close(ready[1]);
		if (held) {
			ASSERT_EQ(read(ready[0], &c, 1), 1);
		}
		close(ready[0]);

		/* A run that waited would be killed by its alarm and fail. */
		Outcome r = vardle(dir, { "p.c" });
		EXPECT_EQ(r.out, tempfail);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(
		    files(), (Tree{ { "p.c", prog }, { tmp, "theirs" } }));
		struct stat sb;
		ASSERT_EQ(stat(path(tmp).c_str(), &sb), 0);
		EXPECT_EQ(sb.st_uid, stranger);
		/* Nor does a run that finds no input wait for its turn. */
		r = vardle(dir, { "gone.c" });
		EXPECT_EQ(r.out, openfail("gone.c"));
		EXPECT_EQ(r.status, 1);
		if (holder > 0) {
			kill(holder, SIGKILL);
			waitpid(holder, NULL, 0);
		}
	}
}

/*
 * What another local user does to a run's files, over and over while
 * root strips its own, until told to stop.
 */
enum Attack {
	reading,  /* opens the temporary file, and reads it at the end */
	locking,  /* opens it and holds its lock, for as long as it lives */
	taking,   /* creates a file under the input's name */
	writing,  /* opens it for writing, and writes into it at the end */
	swapping, /* renames a run's file at the name away, puts its own there */
	moving,   /* locks a file of root's it may read, moves it to the name */
};

struct Spy {
	pid_t pid = -1;
	int stop = -1, result = -1;
};

/*
 * Starts the stranger on attack a in dir, as a member of the group
 * stranger and, where group is not -1, of group too.  It works on the
 * name at, and reports a count when stopped: bytes read, locks held,
 * names taken, files written into or swapped in, or whether it moved
 * "data" there holding its locks.
 */
Spy
spy(const std::string &dir, Attack a, const std::string &at, gid_t group)
{
	int stop[2], result[2];
	Spy s;

	if (pipe2(stop, O_CLOEXEC) == -1 || pipe2(result, O_CLOEXEC) == -1)
		return s;
	if ((s.pid = helper()) == 0) {
		std::vector<int> held;
		std::vector<bool> locked;
		std::vector<std::pair<dev_t, ino_t>> seen;
		Who who = as(group);
		long long got = 0;
		unsigned seed = static_cast<unsigned>(getpid());
		struct stat sb;
		char c;

		close(stop[1]);
		close(result[0]);
		who.groups.insert(who.groups.begin(), stranger);
		if (fcntl(stop[0], F_SETFL, O_NONBLOCK) == -1 || !become(who) ||
		    chdir(dir.c_str()) == -1)
			_exit(1);
		/* Signals that it runs as the stranger now. */
		if (write(result[1], "r", 1) != 1)
			_exit(1);
		/*
		 * Its own read lock and flock(2), on a file it may only read,
		 * and then the file under the name, held until it is stopped.
		 */
		if (a == moving) {
			struct flock fl = {};
			fl.l_type = F_RDLCK;
			fl.l_whence = SEEK_SET;
			int fd = open("data", O_RDONLY | O_CLOEXEC);
			got = fd != -1 && flock(fd, LOCK_EX) == 0 &&
			    fcntl(fd, F_OFD_SETLK, &fl) == 0 &&
			    rename("data", at.c_str()) == 0;
		}
		while (read(stop[0], &c, 1) == -1 && errno == EAGAIN) {
			if (a == moving) {
				usleep(1000);
				continue;
			}
			if (a == swapping) {
				/*
				 * Half the time a pause of its own before the
				 * swap, so that a slow run (under qemu) is met
				 * at every step and not only as it makes its
				 * file; the other half at once, so that a fast
				 * one is met at all.
				 */
				if (lstat(at.c_str(), &sb) == 0 &&
				    sb.st_uid != stranger) {
					seed = seed * 1103515245 + 12345;
					if (seed & 0x10000)
						usleep((seed >> 17) % 3000);
				}
				if (lstat(at.c_str(), &sb) == 0 &&
				    sb.st_uid != stranger &&
				    rename(at.c_str(), "stolen") == 0) {
					int fd = open(at.c_str(),
					    O_WRONLY | O_CREAT | O_EXCL |
						O_CLOEXEC,
					    0644);
					if (fd != -1) {
						got++;
						close(fd);
					}
				}
				continue;
			}
			if (a == taking) {
				int fd = open(at.c_str(),
				    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
				    0644);
				if (fd != -1) {
					got++;
					close(fd);
				}
				continue;
			}
			/* A lock that a run holds now may be free later. */
			if (a == locking)
				for (size_t i = 0; i < held.size(); i++)
					if (!locked[i] &&
					    flock(held[i], LOCK_EX | LOCK_NB) ==
						0) {
						locked[i] = true;
						got++;
					}
			int fd = open(at.c_str(),
			    (a == writing ? O_RDWR : O_RDONLY) | O_NONBLOCK |
				O_CLOEXEC);
			if (fd == -1)
				continue;
			/* One descriptor a file is enough to read it later. */
			if (fstat(fd, &sb) == -1 || held.size() >= 256 ||
			    std::find(seen.begin(), seen.end(),
				std::make_pair(sb.st_dev, sb.st_ino)) !=
				seen.end()) {
				close(fd);
				continue;
			}
			seen.emplace_back(sb.st_dev, sb.st_ino);
			held.push_back(fd);
			locked.push_back(false);
		}
		for (int fd : held) {
			char buf[65536];
			ssize_t n;
			off_t off = 0;
			if (a == reading)
				while (
				    (n = pread(fd, buf, sizeof buf, off)) > 0) {
					got += n;
					off += n;
				}
			else if (a == writing && pwrite(fd, "owned", 5, 0) == 5)
				got++;
		}
		if (write(result[1], &got, sizeof got) != sizeof got)
			_exit(1);
		_exit(0);
	}
	close(stop[0]);
	close(result[1]);
	s.stop = stop[1];
	s.result = result[0];
	char c;
	if (s.pid == -1 || read(s.result, &c, 1) != 1) {
		close(s.stop);
		s.stop = -1;
	}
	return s;
}

/* Stops the stranger and returns its count, or -1 if it failed. */
long long
unspy(Spy &s)
{
	long long got = -1;

	if (s.stop != -1)
		close(s.stop);
	if (s.result != -1 &&
	    read(s.result, &got, sizeof got) !=
		static_cast<ssize_t>(sizeof got))
		got = -1;
	if (s.result != -1)
		close(s.result);
	if (s.pid > 0)
		waitpid(s.pid, NULL, 0);
	s = Spy();
	return got;
}

/* The text to strip, with comments all through it, and what runs make of it. */
std::string
secret()
{
	std::string s;
	for (int i = 0; i < 4096; i++)
		s += "int key" + std::to_string(i) + "; /* part " +
		    std::to_string(i) + " */\n";
	return s;
}

/*
 * A reader spinning on the temporary file while root strips a 0600
 * file gets not a byte of it: not in a sticky directory that it may
 * write to, nor in one that it may only read.
 */
TEST_P(Mounted, OtherUserReadsNothing)
{
	static const struct {
		const char *name;
		mode_t mode;
	} rows[] = {
		{ "sticky", 01777 },
		{ "only readable to them", 0755 },
	};
	if (!caps.reach) {
		skipped("the other-user rows", "no other user reaches it");
		return;
	}
	const std::string text = secret();
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		fresh(row.name);
		ASSERT_EQ(chmod(dir.c_str(), row.mode), 0);
		put("secret.c", text);
		ASSERT_EQ(chmod(path("secret.c").c_str(), 0600), 0);

		Spy s = spy(dir, reading, tmp, static_cast<gid_t>(-1));
		ASSERT_NE(s.stop, -1) << "the stranger did not start";
		int failed = 0;
		for (int i = 0; i < 100; i++)
			failed += vardle(dir, { "secret.c" }).status != 0;
		EXPECT_EQ(unspy(s), 0) << "bytes the stranger read";
		EXPECT_EQ(failed, 0);
		struct stat sb;
		ASSERT_EQ(stat(path("secret.c").c_str(), &sb), 0);
		EXPECT_EQ(sb.st_mode & 07777, 0600u);
		EXPECT_TRUE(same(slurp(path("secret.c")), strip(text)));
	}
}

/*
 * Locks that another user takes on what a run leaves hold no run up:
 * the temporary file of a run that failed (its backup name taken by
 * the stranger's directory), for inputs private or not, and a second
 * name at the temporary name of a file of root's that the stranger may
 * read.  A run that waited would be killed by its alarm.
 */
TEST_P(Mounted, OtherUserStallsNoRun)
{
	static const struct {
		const char *name;
		mode_t mode;
		bool linked;
	} rows[] = {
		{ "private input", 0600, false },
		{ "readable input", 0644, false },
		{ "second name of a readable file", 0644, true },
	};
	if (!caps.reach) {
		skipped("the other-user rows", "no other user reaches it");
		return;
	}
	if (!caps.links) {
		skipped("the linked row", "no hard links");
	}
	for (const auto &row : rows) {
		if (row.linked && !caps.links)
			continue;
		SCOPED_TRACE(row.name);
		fresh(row.name);
		ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
		put("secret.c", prog);
		put("other.c", prog);
		ASSERT_EQ(chmod(path("secret.c").c_str(), row.mode), 0);
		/*
		 * A name looked up just before a run renames its temporary
		 * file to its input opens the stripped file with the input's
		 * mode; a private one leaves nothing of root's to open.
		 */
		ASSERT_EQ(chmod(path("other.c").c_str(), 0600), 0);
		Spy s = spy(dir, locking, tmp, static_cast<gid_t>(-1));
		ASSERT_NE(s.stop, -1) << "the stranger did not start";

		Tree want;
		if (row.linked) {
			put("keep", "root's");
			ASSERT_EQ(chmod(path("keep").c_str(), 0644), 0);
			ASSERT_EQ(
			    link(path("keep").c_str(), path(tmp).c_str()), 0);
			want = { { "keep", "root's" }, { "secret.c", prog } };
			usleep(100000);
		} else {
			ASSERT_TRUE(
			    strangercan("mkdir '" + path("secret.CMT") + "'"));
			Outcome r = vardle(dir, { "secret.c" });
			EXPECT_EQ(r.status, 2);
			EXPECT_EQ(r.out,
			    banner + report("secret.CMT") + trouble + trouble);
			/* The stranger gets its chance at what is left. */
			usleep(100000);
			want = { { "secret.c", prog },
				{ "secret.CMT", dirmark } };
		}

		/*
		 * A second name that the stranger holds is none of a run's,
		 * and what the stranger holds on it cannot keep a run out:
		 * it can only read the file, and no one who may only read a
		 * file can hold the lock a run waits on.  The name is taken
		 * at once, and again once the stranger lets go.
		 */
		Outcome r = vardle(dir, { "other.c" });
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, banner + report("other.CMT"));
		r = vardle(dir, { "nosuch.c" });
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, openfail("nosuch.c"));
		long long locks = unspy(s);
		/* Nothing of root's opens to it, but a second name it planted does. */
		if (row.linked) {
			EXPECT_GT(locks, 0) << "the stranger held no lock";
			r = vardle(dir, { "other.c" });
			EXPECT_EQ(r.status, 0);
			EXPECT_EQ(r.out, banner + report("other.CMT"));
		} else
			EXPECT_EQ(locks, 0) << "locks the stranger holds";
		want["other.c"] = stripped;
		want["other.CMT"] = row.linked ? stripped : prog;
		EXPECT_EQ(files(), want);
	}
}

/*
 * A stranger spinning to create a file under the input's name never
 * gets it: the name always holds a file.  Every run succeeds, and the
 * runs after the first strip what the one before left, as a user who
 * runs again would have them do.
 */
TEST_P(Mounted, OtherUserNeverTakesTheName)
{
	if (!caps.reach) {
		skipped("the other-user rows", "no other user reaches it");
		return;
	}
	fresh("taken");
	ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
	const std::string text = secret();
	put("secret.c", text);
	Spy s = spy(dir, taking, "secret.c", static_cast<gid_t>(-1));
	ASSERT_NE(s.stop, -1) << "the stranger did not start";
	int failed = 0;
	for (int i = 0; i < 100; i++)
		failed += vardle(dir, { "secret.c" }).status != 0;
	EXPECT_EQ(unspy(s), 0) << "names the stranger took";
	EXPECT_EQ(failed, 0);
	const std::string once = strip(text);
	counted(files(),
	    (Tree{ { "secret.c", strip(once) }, { "secret.CMT", once } }));
}

/*
 * Another program of the same user spinning to create a file under the
 * input's name never gets it, on every filesystem, also where there
 * are no links: the input is then kept under its backup name by a copy
 * rather than renamed away, so its name never lacks a file.
 */
TEST_P(Mounted, NameNeverFree)
{
	const std::string text = secret();
	int stop[2], result[2];
	long long got = -1;

	/*
	 * smbnetfs renames over a file by removing it and renaming into
	 * the free name (libsmbclient), as it does for every program.
	 */
	if (!caps.openrename) {
		skipped("the name kept", "a rename here frees the name first");
		return;
	}

	put("p.c", text);
	ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
	ASSERT_EQ(pipe2(result, O_CLOEXEC), 0);
	pid_t taker = helper();
	if (taker == 0) {
		long long n = 0;
		char c;
		close(stop[1]);
		fcntl(stop[0], F_SETFL, O_NONBLOCK);
		std::string at = path("p.c");
		while (read(stop[0], &c, 1) == -1 && errno == EAGAIN) {
			int fd = open(at.c_str(),
			    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
			if (fd != -1) {
				n++;
				close(fd);
			}
		}
		_exit(write(result[1], &n, sizeof n) == sizeof n ? 0 : 1);
	}
	close(stop[0]);
	close(result[1]);
	int failed = 0;
	std::string why;
	for (int i = 0; i < 30; i++) {
		Outcome r = vardle(dir, { "p.c" });
		if (r.status != 0) {
			failed++;
			why = r.out;
		}
	}
	close(stop[1]);
	if (read(result[0], &got, sizeof got) != sizeof got)
		got = -1;
	close(result[0]);
	waitpid(taker, NULL, 0);
	EXPECT_EQ(got, 0) << "names the other program took";
	EXPECT_EQ(failed, 0) << why;
	const std::string once = strip(text);
	counted(files(), (Tree{ { "p.c", strip(once) }, { "p.CMT", once } }));
}

/*
 * In a setgid directory of a group the stranger is in, with root's
 * umask 002, the stranger can open nothing of root's for writing, and
 * the stripped file ends as root's text with the input's mode.
 */
TEST_P(Mounted, OtherUserWritesNothing)
{
	const gid_t group = stranger + 1;
	if (!caps.reach) {
		skipped("the other-user rows", "no other user reaches it");
		return;
	}
	fresh("setgid");
	ASSERT_EQ(chown(dir.c_str(), 0, group), 0);
	ASSERT_EQ(chmod(dir.c_str(), 02775), 0);
	const std::string text = secret();
	put("secret.c", text);
	ASSERT_EQ(chmod(path("secret.c").c_str(), 0640), 0);
	Spy s = spy(dir, writing, tmp, group);
	ASSERT_NE(s.stop, -1) << "the stranger did not start";
	mode_t mask = umask(002);
	int failed = 0;
	for (int i = 0; i < 100; i++)
		failed += vardle(dir, { "secret.c" }).status != 0;
	umask(mask);
	EXPECT_EQ(unspy(s), 0) << "files the stranger wrote into";
	EXPECT_EQ(failed, 0);
	const std::string once = strip(text);
	counted(files(),
	    (Tree{ { "secret.c", strip(once) }, { "secret.CMT", once } }));
	struct stat sb;
	ASSERT_EQ(stat(path("secret.c").c_str(), &sb), 0);
	EXPECT_EQ(sb.st_mode & 07777, 0640u);
}

/*
 * The stripped file gets the input's owner, group and mode, as far as
 * the user who runs vardle may give them: root gives all three, a user
 * the group of a file it owns where it is a member of that group.  A
 * file left in another group gets no group bits, and others keep only
 * what the input's group had too.  No set-id bit is given, and the
 * umask takes nothing.
 */
TEST_P(Mounted, OwnerAndModeKept)
{
	const gid_t group = stranger + 1, other = stranger + 2;
	static const struct {
		const char *name;
		bool asstranger;
		uid_t uid;
		gid_t gid;
		mode_t mode, mask;
		uid_t wantuid;
		gid_t wantgid;
		mode_t wantmode;
	} rows[] = {
		{ "root on another user's file", false, stranger, stranger,
		    0640, 022, stranger, stranger, 0640 },
		{ "root on a set-id file", false, 0, group, 06755, 022, 0,
		    group, 0755 },
		{ "root with a umask that takes all", false, 0, 0, 0644, 0777,
		    0, 0, 0644 },
		{ "a member of the file's group", true, stranger, group, 0640,
		    022, stranger, group, 0640 },
		{ "no member of the file's group", true, stranger, other, 0664,
		    022, stranger, stranger, 0604 },
	};
	if (!caps.owners) {
		skipped("the owner rows", "no owners");
		return;
	}
	for (const auto &row : rows) {
		if (row.asstranger && !caps.reach) {
			skipped(row.name, "no other user reaches it");
			continue;
		}
		SCOPED_TRACE(row.name);
		fresh(std::to_string(&row - rows));
		ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
		put("p.c", prog);
		ASSERT_EQ(chown(path("p.c").c_str(), row.uid, row.gid), 0);
		ASSERT_EQ(chmod(path("p.c").c_str(), row.mode), 0);

		mode_t mask = umask(row.mask);
		Child c = row.asstranger ?
		    startas(Who{ stranger, stranger, { stranger, group } }, dir,
			{ "p.c" }) :
		    start(dir, { "p.c" });
		umask(mask);
		Outcome r = finish(c);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, banner + report("p.CMT"));
		EXPECT_EQ(
		    files(), (Tree{ { "p.c", stripped }, { "p.CMT", prog } }));
		struct stat sb;
		ASSERT_EQ(stat(path("p.c").c_str(), &sb), 0);
		EXPECT_EQ(sb.st_uid, row.wantuid);
		EXPECT_EQ(sb.st_gid, row.wantgid);
		EXPECT_EQ(sb.st_mode & 07777, row.wantmode);
	}
}

} // namespace

namespace {

/* Whether process p has the file at path open, waiting up to ten seconds. */
bool
hasopen(pid_t p, const std::string &path)
{
	std::string fds = "/proc/" + std::to_string(p) + "/fd";
	for (int i = 0; i < 1000; i++) {
		for (const auto &e : std::filesystem::directory_iterator(fds,
			 std::filesystem::directory_options::
			     skip_permission_denied))
			if (std::filesystem::exists(e.path()) &&
			    std::filesystem::equivalent(e.path(), path))
				return true;
		usleep(10000);
	}
	return false;
}

/*
 * A process of root's that holds the file at path as a run holds its
 * temporary file, by both kinds of lock a run has taken, until release
 * is closed.  Returns its pid, or -1.
 */
pid_t
holdturn(const std::string &path, int *release)
{
	int ready[2], hold[2];
	char c;

	if (pipe2(ready, O_CLOEXEC) == -1 || pipe2(hold, O_CLOEXEC) == -1)
		return -1;
	pid_t p = helper();
	if (p == 0) {
		struct flock fl = {};
		fl.l_type = F_WRLCK;
		fl.l_whence = SEEK_SET;
		close(hold[1]);
		int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
		if (fd == -1 || flock(fd, LOCK_EX) == -1 ||
		    fcntl(fd, F_OFD_SETLK, &fl) == -1 ||
		    write(ready[1], "r", 1) != 1)
			_exit(1);
		while (read(hold[0], &c, 1) > 0)
			continue;
		_exit(0);
	}
	close(ready[1]);
	close(hold[0]);
	if (p == -1 || read(ready[0], &c, 1) != 1) {
		close(ready[0]);
		close(hold[1]);
		return -1;
	}
	close(ready[0]);
	*release = hold[1];
	return p;
}

} // namespace

/*
 * Another local user's attacks on root's runs, one row each: where the
 * user may rename what lies in the current directory, in a setgid group
 * directory or a sticky one of its own; at the input's link limit, in a
 * sticky directory; with a file of root's that it may read, locked and
 * moved under the temporary name; a directory of the backup's path
 * swapped for a link while the run waits for its turn; and a user's own
 * file of a group it is not in, stripped in a setgid directory.  After
 * each run no failed one said it succeeded, the input's text is under
 * its name or its backup name, and nothing of the stranger's took a
 * name of root's.  Every run is bounded by its alarm.
 */
TEST_P(Mounted, Attacks)
{
	const gid_t group = stranger + 1, other = stranger + 2;
	const std::string text = secret();
	const std::string once = strip(text);
	struct stat sb;

	/* The temporary file swapped for the stranger's during the run. */
	auto swapped = [&](mode_t mode, bool theirs, bool blocked) {
		const std::string cwd = dir + "/shared", in = dir + "/etc/x.c";
		ASSERT_EQ(mkdir((dir + "/etc").c_str(), 0755), 0);
		/*
		 * The input in a sticky directory, where the stranger made
		 * the name a run once linked its file under beside the
		 * input: it must not send the run back to the name the
		 * stranger swaps.
		 */
		if (blocked) {
			ASSERT_EQ(chmod((dir + "/etc").c_str(), 01777), 0);
			ASSERT_TRUE(
			    strangercan("touch '" + dir + "/etc/" + tmp + "'"));
		}
		ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
		ASSERT_EQ(chown(cwd.c_str(), theirs ? stranger : 0,
			      theirs ? stranger : group),
		    0);
		ASSERT_EQ(chmod(cwd.c_str(), mode), 0);
		put("etc/x.c", text);
		Spy s = spy(cwd, swapping, tmp, group);
		ASSERT_NE(s.stop, -1) << "the stranger did not start";
		int ok = 0;
		std::string was = text;
#ifdef VARDLE_LINK_BY_FD
		const bool needok = true;
#else
		const bool needok = false;
#endif
		/*
		 * Until the stranger has swapped a file, and a run has got
		 * through where one must: either may lose every race of the
		 * first few runs on a busy machine.
		 */
		const std::string stolen = cwd + "/stolen";
		for (int i = 0; i < 30 ||
		     ((access(stolen.c_str(), F_OK) == -1 ||
			  (needok && ok == 0)) &&
			 i < 300);
		     i++) {
			Outcome r = vardle(cwd, { in });
			ASSERT_EQ(lstat(in.c_str(), &sb), 0) << "round " << i;
			EXPECT_EQ(sb.st_uid, 0u) << "round " << i;
			std::string now = slurp(in);
			if (r.status == 0) {
				ok++;
				EXPECT_TRUE(same(now, strip(was))) << i;
				EXPECT_TRUE(
				    same(slurp(dir + "/etc/x.CMT"), was));
				was = strip(was);
			} else if (r.status == 1) {
				/* The stranger's file was there as the run began. */
				EXPECT_EQ(r.out, tempfail);
				EXPECT_TRUE(same(now, was));
			} else {
				EXPECT_EQ(r.status, 2) << r.out;
				EXPECT_TRUE(same(now, was) ||
				    same(slurp(dir + "/etc/x.CMT"), was));
				/* Linked by descriptor, a swap changes nothing. */
				EXPECT_FALSE(needok && blocked)
				    << "round " << i << " fell back: " << r.out;
			}
			/* What the stranger left there, its owner removes. */
			if (lstat((cwd + "/" + tmp).c_str(), &sb) == 0 &&
			    sb.st_uid == stranger)
				unlink((cwd + "/" + tmp).c_str());
		}
		EXPECT_GT(unspy(s), 0) << "files the stranger swapped in";
#ifdef VARDLE_LINK_BY_FD
		/*
		 * Linked by its descriptor, the held file takes the input's
		 * name whatever lies under the temporary name.  Elsewhere a
		 * run that finds another file there fails, as all may.
		 */
		EXPECT_GT(ok, 0) << "runs that succeeded";
#else
		(void)ok;
#endif
		for (const auto &[name, t] : files())
			if (name.rfind("etc/", 0) == 0 &&
			    name != "etc/" + tmp) {
				ASSERT_EQ(lstat(path(name).c_str(), &sb), 0);
				EXPECT_EQ(sb.st_uid, 0u) << name;
			}
		if (blocked) {
			ASSERT_EQ(lstat((dir + "/etc/" + tmp).c_str(), &sb), 0);
			EXPECT_EQ(sb.st_uid, stranger);
		}
	};

	/*
	 * Something mounted on the input's name while the final rename is
	 * held up, in the stranger's own directory, where it also swaps
	 * the temporary file for a file of root's of the same size: the
	 * EBUSY that the mount causes must not pass for a filesystem that
	 * renames no open file, whose way lets go of the run's file and
	 * gives whatever then takes the name the input's owner and mode.
	 */
	auto mountedname = [&]() {
		if (!have("strace") || !sh("strace -o /dev/null true")) {
			skipped("something mounted on the input",
			    "no strace that can trace here");
			return;
		}
		ASSERT_EQ(chown(dir.c_str(), stranger, stranger), 0);
		put("x.c", text);
		ASSERT_EQ(chown(path("x.c").c_str(), stranger, stranger), 0);
		ASSERT_EQ(chmod(path("x.c").c_str(), 0644), 0);
		put("cover", "over");
		const std::string roots(once.size(), 'r');
		put("rootfile", roots);
		ASSERT_EQ(chmod(path("rootfile").c_str(), 0600), 0);
		Child c = startunder(
		    { "strace", "-f", "--quiet=all", "-o", "/dev/null", "-e",
			"trace=renameat,renameat2", "-e",
			"inject=renameat,renameat2:delay_enter="
			"1000000:when=1" },
		    dir, { "x.c" });
		int i = 0;
		while (i++ < 5000 && lstat(path("x.CMT").c_str(), &sb) == -1)
			usleep(1000);
		auto seen = std::chrono::steady_clock::now();
		if (mount(path("cover").c_str(), path("x.c").c_str(), NULL,
			MS_BIND, NULL) == -1) {
			(void)finish(c);
			skipped("something mounted on the input",
			    std::string("no bind mount on a file here: ") +
				strerror(errno));
			return;
		}
		EXPECT_TRUE(strangercan("cd '" + dir + "' && mv '" + tmp +
		    "' stolen && mv rootfile '" + tmp + "'"));
		std::this_thread::sleep_until(
		    seen + std::chrono::milliseconds(1300));
		umount2(path("x.c").c_str(), MNT_DETACH);
		Outcome r = finish(c);
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.out, banner + report("x.CMT") + trouble);
		EXPECT_TRUE(same(slurp(path("x.c")), text));
		for (const auto &[name, t] : files())
			if (t == roots) {
				ASSERT_EQ(lstat(path(name).c_str(), &sb), 0);
				EXPECT_EQ(sb.st_uid, 0u) << name;
				EXPECT_EQ(sb.st_mode & 077, 0u) << name;
			}
	};

	/*
	 * Access lists: the current directory's default list names the
	 * stranger, and must give it nothing of a stripped file elsewhere;
	 * the input's own list keeps its group out though its mode bits
	 * show 0640, and the stripped file must keep it so.
	 */
	auto defaultacl = [&]() {
		const std::string cwd = dir + "/cwd", in = dir + "/etc/x.c";
		ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
		ASSERT_EQ(mkdir((dir + "/etc").c_str(), 0755), 0);
		ASSERT_TRUE(setacl(cwd,
		    { { ownerentry, 7, 0 }, { userentry, 7, stranger },
			{ groupentry, 5, 0 }, { maskentry, 7, 0 },
			{ otherentry, 5, 0 } },
		    true));
		put("etc/x.c", text);
		ASSERT_EQ(chmod(in.c_str(), 0640), 0);
		Outcome r = vardle(cwd, { in });
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, banner + report(dir + "/etc/x.CMT"));
		EXPECT_TRUE(same(slurp(in), once));
		EXPECT_EQ(getacl(in), "");
		ASSERT_EQ(stat(in.c_str(), &sb), 0);
		EXPECT_EQ(sb.st_mode & 07777, 0640u);
		EXPECT_FALSE(strangercan("cat '" + in + "' >/dev/null 2>&1"));
	};
	auto inputacl = [&]() {
		const std::vector<Entry> list = { { ownerentry, 6, 0 },
			{ userentry, 4, stranger + 5 }, { groupentry, 0, 0 },
			{ maskentry, 4, 0 }, { otherentry, 0, 0 } };
		put("x.c", text);
		ASSERT_EQ(chown(path("x.c").c_str(), 0, group), 0);
		ASSERT_TRUE(setacl(path("x.c"), list));
		ASSERT_EQ(stat(path("x.c").c_str(), &sb), 0);
		ASSERT_EQ(sb.st_mode & 0777, 0640u);
		/* bindfs keeps the list but lets the kernel judge the mode. */
		if (strangercan(
			"cat '" + path("x.c") + "' >/dev/null 2>&1", group)) {
			skipped(
			    "the input's own list", "lists kept, not judged");
			return;
		}
		Outcome r = vardle(dir, { "x.c" });
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, banner + report("x.CMT"));
		EXPECT_TRUE(same(slurp(path("x.c")), once));
		EXPECT_EQ(getacl(path("x.c")), aclbytes(list));
		EXPECT_FALSE(strangercan(
		    "cat '" + path("x.c") + "' >/dev/null 2>&1", group));
	};

	/*
	 * A backup whose name leads out of a closed directory into one the
	 * stranger passes through is not made: the original stays where
	 * it was, and only there.
	 */
	auto widened = [&]() {
		ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
		ASSERT_EQ(mkdir(path("cfg.d").c_str(), 0700), 0);
		put("cfg.d/x.c", text);
		ASSERT_EQ(chmod(path("cfg.d/x.c").c_str(), 0644), 0);
		Outcome r = vardle(dir, { "cfg.d/x.c" });
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(
		    r.out, banner + report("cfg.CMT") + trouble + trouble);
		EXPECT_EQ(lstat(path("cfg.CMT").c_str(), &sb), -1);
		EXPECT_TRUE(same(slurp(path("cfg.d/x.c")), text));
		EXPECT_TRUE(same(slurp(path(tmp)), once));
	};

	/* The input given its limit of names. */
	auto linklimit = [&]() {
		ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
		put("secret.c", text);
		ASSERT_EQ(mkdir(path("links").c_str(), 0700), 0);
		/* Through FUSE a name takes long: a few seconds' worth. */
		auto until =
		    std::chrono::steady_clock::now() + std::chrono::seconds(5);
		int n = 0;
		while (n < 70000 && std::chrono::steady_clock::now() < until &&
		    link(path("secret.c").c_str(),
			path("links/" + std::to_string(n)).c_str()) == 0)
			n++;
		if (errno != EMLINK) {
			skipped("the link limit",
			    "no limit within " + std::to_string(n) + " names");
			return;
		}
		Spy s = spy(dir, taking, "secret.c", static_cast<gid_t>(-1));
		ASSERT_NE(s.stop, -1) << "the stranger did not start";
		for (int i = 0; i < 5; i++) {
			Outcome r = vardle(dir, { "secret.c" });
			EXPECT_EQ(r.status, 2);
			EXPECT_EQ(r.out,
			    banner + report("secret.CMT") + trouble + trouble);
		}
		EXPECT_EQ(unspy(s), 0) << "names the stranger took";
		ASSERT_EQ(lstat(path("secret.c").c_str(), &sb), 0);
		EXPECT_EQ(sb.st_uid, 0u);
		EXPECT_TRUE(same(slurp(path("secret.c")), text));
		EXPECT_EQ(lstat(path("secret.CMT").c_str(), &sb), -1);
	};

	/*
	 * A file that the user may read but not link, where Linux's
	 * fs.protected_hardlinks says so: the filesystem has links, so the
	 * run must not go on to free the name by renames.
	 */
	auto unlinkable = [&]() {
		std::ifstream knob("/proc/sys/fs/protected_hardlinks");
		int on = 0;
		if (!(knob >> on) || on != 1) {
			skipped("the file not to be linked",
			    "fs.protected_hardlinks is off");
			return;
		}
		ASSERT_EQ(chown(dir.c_str(), stranger, stranger), 0);
		put("p.c", prog);
		ASSERT_EQ(chmod(path("p.c").c_str(), 0644), 0);
		Child c = startas(
		    Who{ stranger, stranger, { stranger } }, dir, { "p.c" });
		Outcome r = finish(c);
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.out, banner + report("p.CMT") + trouble + trouble);
		EXPECT_EQ(
		    files(), (Tree{ { "p.c", prog }, { tmp, stripped } }));
		ASSERT_EQ(lstat(path("p.c").c_str(), &sb), 0);
		EXPECT_EQ(sb.st_uid, 0u);
	};

	/* A file of root's, locked by the stranger, under the temporary name. */
	auto moved = [&]() {
		ASSERT_EQ(chown(dir.c_str(), 0, group), 0);
		ASSERT_EQ(chmod(dir.c_str(), 02775), 0);
		put("data", "root's");
		ASSERT_EQ(chmod(path("data").c_str(), 0644), 0);
		ASSERT_EQ(link(path("data").c_str(), path("keep").c_str()), 0);
		put("p.c", prog);
		Spy s = spy(dir, moving, tmp, group);
		ASSERT_NE(s.stop, -1) << "the stranger did not start";
		for (int i = 0; i < 500 && lstat(path(tmp).c_str(), &sb) == -1;
		     i++)
			usleep(10000);
		Outcome r = vardle(dir, { "p.c" });
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, banner + report("p.CMT"));
		r = vardle(dir, { "p.c" });
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, banner + report("p.CMT"));
		r = vardle(dir, { "missing.c" });
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, openfail("missing.c"));
		EXPECT_EQ(unspy(s), 1) << "whether the stranger moved it";
		ASSERT_EQ(stat(path("keep").c_str(), &sb), 0);
		EXPECT_EQ(sb.st_mode & 07777, 0644u);
		EXPECT_EQ(slurp(path("keep")), "root's");
		EXPECT_EQ(files(),
		    (Tree{ { "keep", "root's" }, { "p.c", stripped },
			{ "p.CMT", stripped } }));
	};

	/* A directory of the backup's path swapped while the run waits. */
	auto swappeddir = [&]() {
		const std::string g = dir + "/g", here = dir + "/here";
		ASSERT_EQ(mkdir(g.c_str(), 0755), 0);
		ASSERT_EQ(chown(g.c_str(), 0, group), 0);
		ASSERT_EQ(chmod(g.c_str(), 02775), 0);
		ASSERT_EQ(mkdir((g + "/sub").c_str(), 0755), 0);
		ASSERT_EQ(mkdir((g + "/sub/v1.2").c_str(), 0755), 0);
		ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
		ASSERT_EQ(mkdir(path("evil").c_str(), 0777), 0);
		ASSERT_EQ(chown(path("evil").c_str(), stranger, stranger), 0);
		put("g/sub/v1.2/x.c", prog);
		int release = -1;
		pid_t holder = holdturn(here + "/" + tmp, &release);
		ASSERT_GT(holder, 0);
		Child c = start(here, { g + "/sub/v1.2/x.c" });
		EXPECT_TRUE(hasopen(c.pid, here + "/" + tmp))
		    << "the run did not come to wait for its turn";
		EXPECT_TRUE(strangercan(
		    "cd '" + g + "' && mv sub sub.old && ln -s ../evil sub",
		    group));
		close(release);
		waitpid(holder, NULL, 0);
		Outcome r = finish(c);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, banner + report(g + "/sub/v1.CMT"));
		Tree t = files();
		EXPECT_EQ(t["g/sub.old/v1.2/x.c"], stripped);
		EXPECT_EQ(t["g/sub.old/v1.CMT"], prog);
		EXPECT_EQ(t.count("evil/v1.CMT"), 0u)
		    << "the original went into the stranger's directory";
	};

	/* A user's own file of a group it is not in, in a setgid directory. */
	auto setgid = [&]() {
		ASSERT_EQ(chown(dir.c_str(), 0, other), 0);
		ASSERT_EQ(chmod(dir.c_str(), 02777), 0);
		put("p.c", prog);
		ASSERT_EQ(chown(path("p.c").c_str(), stranger, group), 0);
		ASSERT_EQ(chmod(path("p.c").c_str(), 0660), 0);
		Child c = startas(
		    Who{ stranger, stranger, { stranger } }, dir, { "p.c" });
		Outcome r = finish(c);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, banner + report("p.CMT"));
		EXPECT_EQ(
		    files(), (Tree{ { "p.c", stripped }, { "p.CMT", prog } }));
		ASSERT_EQ(stat(path("p.c").c_str(), &sb), 0);
		/* fuse-overlayfs gives no directory's group: the user's. */
		EXPECT_EQ(sb.st_uid, stranger);
		EXPECT_TRUE(sb.st_gid == other || sb.st_gid == stranger)
		    << sb.st_gid;
		EXPECT_EQ(sb.st_mode & 07777, 0600u);
	};

	const struct {
		const char *name;
		bool links, symlinks;
		std::function<void()> row;
	} rows[] = {
		{ "temporary file swapped in a setgid group directory", false,
		    false, [&] { swapped(02775, false, false); } },
		{ "temporary file swapped in a sticky directory of theirs",
		    false, false, [&] { swapped(01777, true, false); } },
		{ "name beside the input blocked, temporary file swapped",
		    false, false, [&] { swapped(02775, false, true); } },
		{ "something mounted on the input during the final rename",
		    false, false, mountedname },
		{ "a backup that would leave a closed directory", false, false,
		    widened },
		{ "input at its link limit", true, false, linklimit },
		{ "input the user may not link", true, false, unlinkable },
		{ "locked file of root's moved under the temporary name", true,
		    false, moved },
		{ "backup's directory swapped during the wait", false, true,
		    swappeddir },
		{ "own file of another group in a setgid directory", false,
		    false, setgid },
	};
	if (!caps.reach) {
		skipped("the attacks", "no other user reaches it");
		return;
	}
	std::vector<std::pair<const char *, std::function<void()>>> aclrows = {
		{ "default list of the current directory", defaultacl },
		{ "the input's own list", inputacl },
	};
	for (size_t i = 0; i < aclrows.size(); i++) {
#ifdef VARDLE_ACL_XATTR
		const bool carried = true;
#else
		/* A build without them carries none (SECURITY.md). */
		const bool carried = false;
#endif
		if (!caps.acls || !carried) {
			skipped(aclrows[i].first,
			    carried ? "no access lists" :
				      "this build carries no access lists");
			continue;
		}
		SCOPED_TRACE(aclrows[i].first);
		fresh("acl" + std::to_string(i));
		aclrows[i].second();
	}
	for (const auto &row : rows) {
		if ((row.links && !caps.links) ||
		    (row.symlinks && !caps.symlinks)) {
			skipped(row.name,
			    row.links ? "no hard links" : "no symbolic links");
			continue;
		}
		SCOPED_TRACE(row.name);
		fresh(std::to_string(&row - rows));
		row.row();
	}
}
