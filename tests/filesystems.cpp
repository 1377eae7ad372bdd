/*
 * How each filesystem of the matrix is mounted for one test, what it
 * holds, and how it is unmounted again.
 *
 * Each test lives in a mount namespace of its own, and every daemon it
 * starts is killed with it, so that whatever it mounted goes when it
 * ends, however it ends; loop devices are attached to clear themselves
 * once nothing holds them.  Servers listen on 127.0.0.1 in a network
 * namespace of the test's own, which has loopback alone.
 */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "filesystems.h"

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

bool
sh(const std::string &cmd)
{
	std::string full =
	    "PATH=/usr/sbin:/sbin:$PATH; (" + cmd + ") >/dev/null 2>&1";
	return system(full.c_str()) == 0;
}

bool
have(const char *cmd)
{
	return sh(std::string("command -v ") + cmd);
}

/*
 * Starts a daemon in the foreground, to die with this process, with
 * what it prints in a file beside the mount, and reading the
 * descriptor in where that is not -1, else nothing.
 */
static pid_t
spawn(Mount &m, const std::vector<std::string> &args, int in = -1)
{
	pid_t p = helper();

	if (p == 0) {
		std::vector<char *> argv;
		for (const std::string &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(NULL);
		int log = open((m.top + "/daemon.log").c_str(),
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
		m.daemons.push_back(p);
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
 * Waits up to thirty seconds for daemon p to have mounted m.mnt: cryfs
 * takes seconds to derive its key, more with other tests beside it.
 */
static std::string
waitmount(Mount &m, pid_t p)
{
	for (int i = 0; i < 3000; i++) {
		if (ismount(m.mnt))
			return "";
		if (p <= 0 || waitpid(p, NULL, WNOHANG) == p)
			break;
		usleep(10000);
	}
	return "the daemon did not mount (see " + m.top + "/daemon.log)";
}

/* An image file of size bytes, sparse. */
static std::string
image(Mount &m, const std::string &size)
{
	std::string img = m.top + "/disk.img";
	return sh("truncate -s " + size + " '" + img + "'") ? img : "";
}

/*
 * A loop device on img that detaches itself once nothing holds it:
 * this process holds it until the daemon has it open.
 */
static std::string
attach(Mount &m, const std::string &img)
{
	int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
	int fd = open(img.c_str(), O_RDWR | O_CLOEXEC);
	std::string dev;

	for (int tries = 0; ctl != -1 && fd != -1 && tries < 20; tries++) {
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
		m.loopfd = lfd;
		break;
	}
	if (ctl != -1)
		close(ctl);
	if (fd != -1)
		close(fd);
	return m.loopfd != -1 ? dev : "";
}

/* Mounts a kernel filesystem made on an image with mkfs. */
static std::string
mkfs(Mount &m, const char *type, const std::string &mkcmd, const char *size)
{
	std::string img = image(m, size);
	if (!have(("mkfs." + std::string(type)).c_str()))
		return std::string("no mkfs.") + type;
	if (img.empty() || !sh(mkcmd + " '" + img + "'"))
		return std::string("mkfs.") + type + " failed";
	if (!sh("mount -t " + std::string(type) + " -o loop '" + img + "' '" +
		m.mnt + "'"))
		return "no loop device to mount it on";
	return "";
}

/* Makes dirs below m.top for an overlay, lower, upper and work. */
static bool
layers(Mount &m)
{
	for (const char *d : { "/lower", "/upper", "/work" })
		if (mkdir((m.top + d).c_str(), 0755) == -1)
			return false;
	return true;
}

static std::string
fuse(Mount &m, const char *cmd, std::vector<std::string> args)
{
	if (access("/dev/fuse", R_OK | W_OK) == -1)
		return "no /dev/fuse";
	if (!have(cmd))
		return std::string("no ") + cmd;
	args.insert(args.begin(), cmd);
	m.fused = spawn(m, args);
	m.daemons.pop_back();
	return waitmount(m, m.fused);
}
static std::string
ext4(Mount &m)
{
	return mkfs(m, "ext4", "mkfs.ext4 -q -F", "64M");
}

static std::string
xfs(Mount &m)
{
	return mkfs(m, "xfs", "mkfs.xfs -q -f", "320M");
}

static std::string
btrfs(Mount &m)
{
	return mkfs(m, "btrfs", "mkfs.btrfs -q -f", "256M");
}

static std::string
tmpfs(Mount &m)
{
	if (mount("vardle", m.mnt.c_str(), "tmpfs", 0, "size=64m") == -1)
		return std::string("no tmpfs: ") + strerror(errno);
	return "";
}

static std::string
overlay(Mount &m)
{
	std::string o = "lowerdir=" + m.top + "/lower,upperdir=" + m.top +
	    "/upper,workdir=" + m.top + "/work";
	if (!layers(m))
		return "no directories for the layers";
	if (mount("overlay", m.mnt.c_str(), "overlay", 0, o.c_str()) == -1)
		return std::string("no overlay here: ") + strerror(errno);
	return "";
}

static std::string
fuseoverlayfs(Mount &m)
{
	if (!layers(m))
		return "no directories for the layers";
	return fuse(m, "fuse-overlayfs",
	    { "-f", "-o",
		"lowerdir=" + m.top + "/lower,upperdir=" + m.top +
		    "/upper,workdir=" + m.top + "/work",
		m.mnt });
}

static std::string
bindfs(Mount &m)
{
	std::string src = m.top + "/src";
	mkdir(src.c_str(), 0755);
	return fuse(m, "bindfs", { "-f", src, m.mnt });
}

static std::string
ntfs3g(Mount &m)
{
	std::string img = image(m, "64M");
	if (!have("mkfs.ntfs"))
		return "no mkfs.ntfs";
	if (img.empty() || !sh("mkfs.ntfs -q -F -f '" + img + "'"))
		return "mkfs.ntfs failed";
	return fuse(
	    m, "ntfs-3g", { "-o", "permissions,no_detach", img, m.mnt });
}

/* fusefat reads the image itself; it keeps no modes. */
static std::string
fat32(Mount &m)
{
	std::string img = image(m, "64M");
	if (!have("mkfs.vfat"))
		return "no mkfs.vfat";
	if (img.empty() || !sh("mkfs.vfat -F 32 '" + img + "'"))
		return "mkfs.vfat failed";
	return fuse(m, "fusefat", { "-f", "-o", "rw+", img, m.mnt });
}

static std::string
exfat(Mount &m)
{
	std::string img = image(m, "64M"), dev;
	if (!have("mkfs.exfat"))
		return "no mkfs.exfat";
	if (img.empty() || !sh("mkfs.exfat '" + img + "'"))
		return "mkfs.exfat failed";
	if ((dev = attach(m, img)).empty())
		return "no loop device";
	/* -d keeps it in the foreground; what it says goes to the log. */
	std::string why = fuse(m, "mount.exfat-fuse", { "-d", dev, m.mnt });
	close(m.loopfd);
	m.loopfd = -1;
	return why;
}

static std::string
rclone(Mount &m)
{
	std::string src = m.top + "/src";
	mkdir(src.c_str(), 0755);
	return fuse(m, "rclone",
	    { "mount", src, m.mnt, "--vfs-cache-mode", "writes", "--cache-dir",
		m.top + "/cache", "--config", "/dev/null" });
}

static std::string
mergerfs(Mount &m)
{
	mkdir((m.top + "/b1").c_str(), 0755);
	mkdir((m.top + "/b2").c_str(), 0755);
	return fuse(
	    m, "mergerfs", { "-f", m.top + "/b1:" + m.top + "/b2", m.mnt });
}

static std::string
unionfs(Mount &m)
{
	mkdir((m.top + "/rw").c_str(), 0755);
	mkdir((m.top + "/ro").c_str(), 0755);
	return fuse(m, "unionfs",
	    { "-f", "-o", "cow", m.top + "/rw=RW:" + m.top + "/ro=RO", m.mnt });
}

static std::string
gocryptfs(Mount &m)
{
	std::string cipher = m.top + "/cipher", pass = m.top + "/pass";
	std::random_device rd;
	if (!have("gocryptfs"))
		return "no gocryptfs";
	/* A password for this one volume, which goes with the test. */
	std::ofstream(pass)
	    << std::to_string(rd()) << std::to_string(rd()) << "\n";
	chmod(pass.c_str(), 0600);
	if (mkdir(cipher.c_str(), 0700) == -1 ||
	    !sh("gocryptfs -q -init -scryptn 10 -passfile '" + pass + "' '" +
		cipher + "'"))
		return "gocryptfs -init failed";
	return fuse(
	    m, "gocryptfs", { "-fg", "-q", "-passfile", pass, cipher, m.mnt });
}

/*
 * An encrypted directory of encfs, cryfs or securefs, made with a
 * password of its own.
 */
static std::string
encrypted(Mount &m, const std::string &kind)
{
	std::string cipher = m.top + "/cipher", pass = m.top + "/pass";
	std::random_device rd;
	std::string word = std::to_string(rd()) + std::to_string(rd());
	if (!have(kind.c_str()))
		return "no " + kind;
	std::ofstream(pass) << word << "\n";
	chmod(pass.c_str(), 0600);
	if (mkdir(cipher.c_str(), 0700) == -1)
		return "no directory for the cipher text";
	if (kind == "encfs")
		return fuse(m, "encfs",
		    { "-f", "--standard", "--extpass=cat '" + pass + "'",
			cipher, m.mnt });
	if (kind == "securefs") {
		if (!sh("securefs create '" + cipher + "' --pass " + word))
			return "securefs create failed";
		return fuse(
		    m, "securefs", { "mount", cipher, m.mnt, "--pass", word });
	}
	/* cryfs reads its password from standard input alone. */
	setenv("CRYFS_FRONTEND", "noninteractive", 1);
	setenv("CRYFS_NO_UPDATE_CHECK", "true", 1);
	return fuse(m, "sh",
	    { "-c",
		"exec cryfs -f '" + cipher + "' '" + m.mnt + "' < '" + pass +
		    "'" });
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
	    bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0 &&
	    getsockname(s, reinterpret_cast<struct sockaddr *>(&a), &n) == 0)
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
	    connect(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
	if (s != -1)
		close(s);
	return ok;
}

/*
 * An sshd of the test's own on 127.0.0.1, with host and client keys
 * made for it, and sshfs checking the host key it was given.
 */
static std::string
sshfs(Mount &m)
{
	std::string ssh = m.top + "/ssh", remote = m.top + "/remote";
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
	pid_t sshd = spawn(
	    m, { "/usr/sbin/sshd", "-D", "-e", "-f", ssh + "/sshd_config" });
	for (int i = 0; i < 500 && !listening(port); i++) {
		if (waitpid(sshd, NULL, WNOHANG) == sshd)
			return "sshd did not start (see " + m.top +
			    "/daemon.log)";
		usleep(10000);
	}
	return fuse(m, "sshfs",
	    { "-f", "-F", "/dev/null", "-p", std::to_string(port), "-o",
		"IdentityFile=" + ssh + "/client,UserKnownHostsFile=" + ssh +
		    "/known,GlobalKnownHostsFile=/dev/null," +
		    "StrictHostKeyChecking=yes,BatchMode=yes," +
		    "IdentitiesOnly=yes",
		"root@127.0.0.1:" + remote, m.mnt });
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
static std::string
smbserver(Mount &m)
{
	std::string s = m.top + "/smb", share = m.top + "/share";

	if (access("/usr/sbin/smbd", X_OK) == -1)
		return "no smbd";
	if (unshare(CLONE_NEWNET) == -1 || !loopback())
		return "no network namespace of its own";
	for (const std::string &d : { s, share, s + "/private", s + "/lock",
		 s + "/state", s + "/cache", s + "/pid" })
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
	pid_t smbd = spawn(m,
	    { "/usr/sbin/smbd", "-F", "--debug-stdout", "-s", s + "/smb.conf" },
	    feed[0]);
	close(feed[0]);
	m.smbfeed = feed[1];
	for (int i = 0; i < 1000 && !listening(445); i++) {
		if (waitpid(smbd, NULL, WNOHANG) == smbd)
			return "smbd did not start (see " + m.top +
			    "/daemon.log)";
		usleep(10000);
	}
	return "";
}

/*
 * The samba server, through smbnetfs, the FUSE client for SMB,
 * which shows the whole neighbourhood under the mount.
 */
static std::string
smb(Mount &m)
{
	std::string home = m.top + "/home";

	if (!have("smbnetfs"))
		return "no smbnetfs";
	std::string why = smbserver(m);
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
	why = fuse(m, "sh",
	    { "-c", "HOME='" + home + "' exec smbnetfs -f '" + m.mnt + "'" });
	if (!why.empty())
		return why;
	/* The share shows once smbnetfs has asked the server for it. */
	m.base = m.mnt + "/127.0.0.1/share";
	struct stat sb;
	for (int i = 0; i < 1000; i++) {
		if (stat(m.base.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode))
			return "";
		usleep(10000);
	}
	return "smbnetfs shows no share (see " + m.top + "/daemon.log)";
}

/* The samba server, through rclone's SMB remote, as rclone mounts it. */
static std::string
rclonesmb(Mount &m)
{
	if (!have("rclone"))
		return "no rclone";
	std::string why = smbserver(m);
	if (!why.empty())
		return why;
	return fuse(m, "rclone",
	    { "mount", ":smb,host=127.0.0.1,user=guest:share", m.mnt,
		"--vfs-cache-mode", "writes", "--cache-dir", m.top + "/cache",
		"--config", "/dev/null" });
}

/*
 * An apache2 WebDAV server of the test's own (mod_dav), on
 * 127.0.0.1 in a network namespace that has loopback alone.
 */
static std::string
davserver(Mount &m)
{
	std::string d = m.top + "/dav", www = d + "/www", etc = d + "/etc";
	struct passwd *pw = getpwnam("www-data");

	if (access("/usr/sbin/apache2", X_OK) == -1 ||
	    access("/usr/lib/apache2/modules/mod_dav_fs.so", R_OK) == -1 ||
	    pw == NULL)
		return "no apache2 or mod_dav";
	if (unshare(CLONE_NEWNET) == -1 || !loopback())
		return "no network namespace of its own";
	for (const std::string &p : { d, www, d + "/lock", etc, d + "/cache" })
		if (mkdir(p.c_str(), 0755) == -1)
			return "no room for the server";
	if (chown(www.c_str(), pw->pw_uid, pw->pw_gid) == -1 ||
	    chown((d + "/lock").c_str(), pw->pw_uid, pw->pw_gid) == -1)
		return "no www-data";
	const std::string mods = "/usr/lib/apache2/modules/";
	std::ofstream(d + "/httpd.conf")
	    << "ServerRoot " << d << "\nServerName localhost\n"
	    << "Listen 127.0.0.1:80\n"
	    << "LoadModule mpm_event_module " << mods << "mod_mpm_event.so\n"
	    << "LoadModule authz_core_module " << mods << "mod_authz_core.so\n"
	    << "LoadModule dav_module " << mods << "mod_dav.so\n"
	    << "LoadModule dav_fs_module " << mods << "mod_dav_fs.so\n"
	    << "User www-data\nGroup www-data\n"
	    << "PidFile " << d << "/httpd.pid\n"
	    << "ErrorLog " << d << "/error.log\n"
	    << "DavLockDB " << d << "/lock/DavLock\n"
	    << "DocumentRoot " << www << "\n<Directory " << www
	    << ">\nDav On\nRequire all granted\n</Directory>\n";
	pid_t httpd = spawn(m,
	    { "/usr/sbin/apache2", "-f", d + "/httpd.conf", "-DFOREGROUND" });
	for (int i = 0; i < 1000 && !listening(80); i++) {
		if (waitpid(httpd, NULL, WNOHANG) == httpd)
			return "apache2 did not start (see " + m.top +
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
static std::string
webdav(Mount &m)
{
	std::string d = m.top + "/dav", etc = d + "/etc";

	if (!have("mount.davfs"))
		return "no davfs2";
	std::string why = davserver(m);
	if (!why.empty())
		return why;
	std::ofstream(etc + "/davfs2.conf")
	    << "buf_size 256\ncache_dir " << d << "/cache\n";
	std::ofstream(etc + "/secrets") << "http://127.0.0.1/ none none\n";
	if (chmod((etc + "/secrets").c_str(), 0600) == -1 ||
	    mount(etc.c_str(), "/etc/davfs2", NULL, MS_BIND, NULL) == -1)
		return "no /etc/davfs2 of the test's own";
	m.etcbound = true;
	/* mount.davfs leaves a daemon behind, which ends with the mount. */
	if (!sh("mount -t davfs http://127.0.0.1/ '" + m.mnt + "' >> '" +
		m.top + "/daemon.log' 2>&1"))
		return "davfs2 did not mount (see " + m.top + "/daemon.log)";
	m.davfs = true;
	return "";
}

/*
 * GNOME's gvfs as a desktop runs it, mounting url: a D-Bus session
 * of the test's own, gvfsd, and gvfsd-fuse showing its mounts on
 * the test's mount point, where the share is the entry whose name
 * begins with prefix.  flags go to gio mount.
 */
static std::string
gvfs(Mount &m, const std::string &url, const std::string &prefix,
    const std::string &flags)
{
	std::string d = m.top + "/gvfs", bus = d + "/bus", rt = d + "/run";

	for (const char *n : { "/usr/libexec/gvfsd", "/usr/libexec/gvfsd-fuse",
		 "/usr/bin/dbus-daemon", "/usr/bin/gio", "/usr/bin/gdbus" })
		if (access(n, X_OK) == -1)
			return std::string("no ") + n;
	for (const std::string &p : { d, rt, d + "/home" })
		if (mkdir(p.c_str(), 0700) == -1)
			return "no room for gvfs";
	const std::string env = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus +
	    " XDG_RUNTIME_DIR=" + rt + " HOME=" + d + "/home";
	spawn(m,
	    { "/usr/bin/dbus-daemon", "--session", "--nofork",
		"--address=unix:path=" + bus });
	struct stat sb;
	for (int i = 0; i < 1000 && stat(bus.c_str(), &sb) == -1; i++)
		usleep(10000);
	spawn(m,
	    { "sh", "-c",
		"exec env " + env + " /usr/libexec/gvfsd --no-fuse" });
	/* The bus may not answer yet, nor gvfsd have its name. */
	bool up = false;
	for (int i = 0; i < 100 && !up; i++)
		if (!(up = sh("env " + env +
			  " gdbus wait --session --timeout 1"
			  " org.gtk.vfs.Daemon")))
			usleep(100000);
	if (!up)
		return "gvfsd did not start (see " + m.top + "/daemon.log)";
	std::string why = fuse(m, "sh",
	    { "-c",
		"exec env " + env + " /usr/libexec/gvfsd-fuse -f '" + m.mnt +
		    "'" });
	if (!why.empty())
		return why;
	/* The server may take a moment to answer. */
	for (int i = 0; i < 20; i++) {
		if (sh("env " + env + " timeout 30 gio mount " + flags + " '" +
			url + "' >> '" + m.top + "/daemon.log' 2>&1"))
			break;
		usleep(100000);
	}
	std::error_code ec;
	for (const auto &e : std::filesystem::directory_iterator(m.mnt, ec))
		if (e.path().filename().string().rfind(prefix, 0) == 0)
			m.base = e.path().string();
	return m.base.empty() ?
	    "gvfs did not mount the share (see " + m.top + "/daemon.log)" :
	    "";
}

/*
 * An NFS server of the test's own (nfs-ganesha, NFSv3, with
 * rpcbind), on 127.0.0.1 in a network namespace that has loopback
 * alone, and GNOME's gvfs mounting it through libnfs, as a desktop
 * does: a D-Bus session of the test's own, gvfsd, and gvfsd-fuse
 * showing its mounts.  rpcbind keeps its socket in /run, so the
 * test lays a /run of its own over that.
 */
static std::string
nfs(Mount &m)
{
	std::string d = m.top + "/nfs", exp = d + "/export";

	for (const char *n : { "/usr/bin/ganesha.nfsd", "/usr/sbin/rpcbind",
		 "/usr/libexec/gvfsd-nfs" })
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
	m.runbound = true;
	std::ofstream(d + "/ganesha.conf")
	    << "NFS_CORE_PARAM { Protocols = 3; }\n"
	    << "NFSV4 { Graceless = true; RecoveryRoot = " << d
	    << "/recovery; }\n"
	    << "EXPORT { Export_Id = 1; Path = " << exp
	    << "; Pseudo = /export; Access_Type = RW;"
	    << " Squash = No_Root_Squash; Protocols = 3;"
	    << " FSAL { Name = VFS; } }\n";
	spawn(m, { "/usr/sbin/rpcbind", "-f" });
	for (int i = 0; i < 1000 && !listening(111); i++)
		usleep(10000);
	spawn(m,
	    { "/usr/bin/ganesha.nfsd", "-F", "-f", d + "/ganesha.conf", "-L",
		m.top + "/daemon.log", "-p", d + "/ganesha.pid" });
	for (int i = 0; i < 1000 && !listening(2049); i++)
		usleep(10000);
	if (!listening(2049))
		return "nfs-ganesha did not start (see " + m.top +
		    "/daemon.log)";
	return gvfs(m, "nfs://127.0.0.1" + exp, "nfs:", "");
}

/*
 * The WebDAV server, through gvfs, as GNOME's file manager mounts
 * dav://.  gvfs stops answering after 32 renames on one mount.
 */
static std::string
gvfsdav(Mount &m)
{
	if (access("/usr/libexec/gvfsd-dav", X_OK) == -1)
		return "no gvfsd-dav";
	std::string why = davserver(m);
	if (!why.empty())
		return why;
	return gvfs(m, "dav://127.0.0.1/", "dav:", "");
}

/* The samba server, through gvfs, as a desktop mounts a share. */
static std::string
gvfssmb(Mount &m)
{
	if (access("/usr/libexec/gvfsd-smb", X_OK) == -1)
		return "no gvfsd-smb";
	std::string why = smbserver(m);
	if (!why.empty())
		return why;
	return gvfs(m, "smb://127.0.0.1/share", "smb-share:", "--anonymous");
}

static std::string
encfs(Mount &m)
{
	return encrypted(m, "encfs");
}

static std::string
cryfs(Mount &m)
{
	return encrypted(m, "cryfs");
}

static std::string
securefs(Mount &m)
{
	return encrypted(m, "securefs");
}

/*
 * A quirk is a trait that the probe may find where it does not hold all
 * the time, each seen here:
 * - rclone numbers a file by the path it was made under, and not every
 *   time under load, so that the probe's few tries can miss it; its SMB
 *   remote alike.
 * - gocryptfs, under load, gives a new file the number of one just
 *   removed, as the same file: a waiting run may then take another's
 *   fresh temporary file for the leftover it waited on (2 of 60
 *   killed-run tests with six at once).  One run at a time holds there.
 * - gvfs fails some writes under many runs at once ("Error writing to
 *   temp file", the input whole), and once runs were killed at once it
 *   fails the runs after them for a while (status 1, a backup's copy
 *   begun); nothing was lost in the rounds tried.
 * - gvfs's WebDAV stops answering after 32 renames on one mount, for
 *   good: gvfsd-dav keeps one of its connections for every MOVE.
 */
const std::vector<Fs> filesystems = {
	{ "ext4", ext4, 0 },
	{ "xfs", xfs, 0 },
	{ "btrfs", btrfs, 0 },
	{ "tmpfs", tmpfs, 0 },
	{ "overlay", overlay, 0 },
	{ "fuse_overlayfs", fuseoverlayfs, 0 },
	{ "bindfs", bindfs, 0 },
	{ "ntfs_3g", ntfs3g, 0 },
	{ "exfat", exfat, 0 },
	{ "gocryptfs", gocryptfs, noreuse },
	{ "sshfs", sshfs, 0 },
	{ "rclone", rclone, norenumber },
	{ "mergerfs", mergerfs, 0 },
	{ "unionfs", unionfs, 0 },
	{ "encfs", encfs, 0 },
	{ "cryfs", cryfs, 0 },
	{ "securefs", securefs, 0 },
	{ "smb", smb, 0 },
	{ "webdav", webdav, 0 },
	{ "rclone_smb", rclonesmb, norenumber },
	{ "fat32", fat32, 0 },
	{ "gvfs_nfs", nfs, holdsload | afterkills },
	{ "gvfs_smb", gvfssmb, holdsload | afterkills },
	{ "gvfs_dav", gvfsdav, holdsload | afterkills | manyrenames },
};

/*
 * Each trait in words, held and not; a trait that means something only
 * where another holds is told only there (case, which either matters or
 * folds, only where it holds).
 */
static const struct {
	unsigned bit, only;
	const char *has, *lacks;
} traits[] = {
	{ casematters, casematters, "case matters",
	    "names that differ in case are one file here" },
	{ casefolds, casefolds, "case folds",
	    "names that differ in case are different files here" },
	{ symlinks, 0, "symbolic links", "no symbolic links" },
	{ fifos, 0, "FIFOs", "no FIFOs" },
	{ hardlinks, 0, "hard links", "no hard links" },
	{ countedlinks, hardlinks, "links counted", "links uncounted" },
	{ oneinode, hardlinks, "a file's names share its number",
	    "a file's names have numbers of their own" },
	{ owners, 0, "owners", "no owners" },
	{ modes, 0, "modes", "no modes" },
	{ noreplace, 0, "no-replace rename", "no no-replace rename" },
	{ locks, 0, "locks", "no locks" },
	{ onelock, locks, "one holder of a lock",
	    "two runs may hold one lock here" },
	{ openrenames, 0, "open files renamed",
	    "no open file is renamed here" },
	{ noreuse, 0, "numbers of removed files not reused",
	    "a new file may get the number of one removed here" },
	{ norenumber, 0, "numbers apart from paths",
	    "a new file may get the number of one renamed here" },
	{ acls, 0, "access lists", "no access lists" },
	{ reached, 0, "reached by other users", "no other user reaches it" },
	{ manyrenames, 0, "renames without end", "few renames a mount" },
	{ holdsload, 0, "writes hold under load",
	    "some writes fail under many runs at once" },
	{ afterkills, 0, "runs after killed ones succeed",
	    "runs after killed ones fail for a while" },
};

void
PrintTo(const Fs &fs, std::ostream *os)
{
	*os << fs.name;
}

std::string
lacking(unsigned holds, unsigned needs)
{
	for (const auto &t : traits)
		if ((needs & t.bit) != 0 && (holds & t.bit) == 0)
			return t.lacks;
	return "";
}

std::string
missing(unsigned holds)
{
	std::string s;

	for (const auto &t : traits)
		if ((t.only == 0 || (holds & t.only) != 0) &&
		    (holds & t.bit) == 0)
			s += std::string(s.empty() ? "" : ", ") + t.lacks;
	return s;
}

std::string
described(unsigned holds)
{
	std::string s;

	for (const auto &t : traits)
		if (t.only == 0 || (holds & t.only) != 0)
			s += std::string(s.empty() ? "" : ", ") +
			    ((holds & t.bit) != 0 ? t.has : t.lacks);
	return s;
}

Who
as(gid_t group)
{
	Who w{ stranger, stranger, {} };

	if (group != static_cast<gid_t>(-1))
		w.groups.push_back(group);
	return w;
}

bool
strangercan(const std::string &cmd, gid_t group)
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

bool
setacl(const std::string &path, const std::vector<Entry> &entries, bool dflt)
{
	std::string b = aclbytes(entries);
	return setxattr(path.c_str(),
		   dflt ? "system.posix_acl_default" :
			  "system.posix_acl_access",
		   b.data(), b.size(), 0) == 0;
}

std::string
getacl(const std::string &path)
{
	char buf[4096];
	ssize_t n =
	    getxattr(path.c_str(), "system.posix_acl_access", buf, sizeof buf);
	return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

/*
 * Whether a file made at n after another there was renamed away gets
 * the other's number: rclone's does, though not every time under load,
 * so a few tries.
 */
static bool
renumbered(const std::string &p)
{
	struct stat was, now;

	for (int k = 0; k < 5; k++) {
		std::string n = p + "/n" + std::to_string(k);
		if (close(open(n.c_str(), O_RDWR | O_CREAT, 0644)) == 0 &&
		    stat(n.c_str(), &was) == 0 &&
		    rename(n.c_str(), (n + "r").c_str()) == 0 &&
		    close(open(n.c_str(), O_RDWR | O_CREAT, 0644)) == 0 &&
		    stat(n.c_str(), &now) == 0 && now.st_ino == was.st_ino)
			return true;
	}
	return false;
}

/*
 * Whether the kind of lock a run holds, fcntl(2)'s of the open file,
 * is taken at f, and whether another process, as another run would
 * be, is then kept from it.
 */
static void
locked(const std::string &f, bool &taken, bool &kept)
{
	struct flock fl = {};
	fl.l_type = F_WRLCK;
	fl.l_whence = SEEK_SET;
	int fd = open(f.c_str(), O_RDWR | O_CREAT, 0644), st;

	taken = fd != -1 && fcntl(fd, F_OFD_SETLK, &fl) == 0;
	pid_t other = taken ? helper() : -1;
	if (other == 0) {
		int fd2 = open(f.c_str(), O_RDWR);
		_exit(fd2 != -1 && fcntl(fd2, F_OFD_SETLK, &fl) == 0);
	}
	kept = !taken ||
	    (other > 0 && waitpid(other, &st, 0) == other && WIFEXITED(st) &&
		WEXITSTATUS(st) == 0);
	if (fd != -1)
		close(fd);
}

bool
probe(const std::string &dir, const Fs &fs, unsigned &holds)
{
	std::string p = dir + "/probe", a = p + "/Name", b = p + "/b";
	struct stat sa, sb;
	const std::vector<Entry> list = { { ownerentry, 6, 0 },
		{ userentry, 4, stranger }, { groupentry, 0, 0 },
		{ maskentry, 4, 0 }, { otherentry, 0, 0 } };
	auto set = [&](unsigned bit, bool on) {
		if (on)
			holds |= bit;
	};

	holds = noreuse | manyrenames | holdsload | afterkills;
	if (mkdir(p.c_str(), 0755) == -1)
		return false;
	std::ofstream(a) << "x";
	bool folds = stat((p + "/name").c_str(), &sb) == 0;
	set(folds ? casefolds : casematters, true);
	set(symlinks, symlink("Name", (p + "/s").c_str()) == 0);
	set(fifos, mkfifo((p + "/f").c_str(), 0600) == 0);
	set(hardlinks, link(a.c_str(), b.c_str()) == 0);
	if ((holds & hardlinks) != 0 && stat(a.c_str(), &sa) == 0 &&
	    stat(b.c_str(), &sb) == 0) {
		set(countedlinks, sa.st_nlink == 2);
		set(oneinode, sa.st_ino == sb.st_ino);
	}
	set(owners,
	    chown(a.c_str(), stranger, stranger) == 0 &&
		stat(a.c_str(), &sa) == 0 && sa.st_uid == stranger);
	set(modes,
	    chmod(a.c_str(), 0640) == 0 && stat(a.c_str(), &sa) == 0 &&
		(sa.st_mode & 0777) == 0640);
	set(acls,
	    (holds & modes) != 0 && setacl(a, list) &&
		getacl(a) == aclbytes(list));
	set(noreplace,
	    renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, (p + "/r").c_str(),
		RENAME_NOREPLACE) == 0);
	int ofd = open((p + "/o").c_str(), O_RDWR | O_CREAT, 0644);
	set(openrenames,
	    ofd != -1 && rename((p + "/o").c_str(), (p + "/o2").c_str()) == 0);
	if (ofd != -1)
		close(ofd);
	set(norenumber, !renumbered(p));
	bool taken, kept;
	locked(p + "/l", taken, kept);
	set(locks, taken);
	set(onelock, kept);
	set(reached,
	    (holds & owners) != 0 && chmod(p.c_str(), 01777) == 0 &&
		strangercan("touch '" + p + "/theirs' 2>/dev/null"));
	sh("rm -rf '" + p + "'");
	holds &= ~fs.quirks;
	return true;
}

std::string
mountfs(Mount &m, const Fs &fs, const std::string &top)
{
	m.top = top;
	m.mnt = top + "/m";
	if (mkdir(m.mnt.c_str(), 0755) == -1)
		return std::string("no mount point: ") + strerror(errno);
	std::string why = fs.recipe(m);
	if (!why.empty())
		return why;
	m.mounted = true;
	if (m.base.empty())
		m.base = m.mnt;
	return "";
}

/*
 * A FUSE daemon ends by itself once its filesystem is unmounted.  It is
 * never asked to end while the filesystem is still mounted: one on a
 * block device (exFAT, NTFS) would unmount it itself and wait for an
 * answer from itself for ever.  Killed, it can wait for nothing.
 */
void
unmountfs(Mount &m)
{
	bool gone = !m.mounted;

	/*
	 * umount.davfs waits for davfs2's daemon, which writes its cache in
	 * the scratch folder until it ends.
	 */
	if (m.davfs && m.mounted)
		sh("umount '" + m.mnt + "'");

	for (int i = 0; i < 100 && !gone; i++)
		if (!(gone = umount2(m.mnt.c_str(), 0) == 0 || errno != EBUSY))
			usleep(20000);
	if (!gone) {
		if (m.fused > 0)
			kill(m.fused, SIGKILL);
		umount2(m.mnt.c_str(), MNT_DETACH);
	}
	if (m.fused > 0)
		reap(m.fused, 200);
	/* A daemon may have mounted after the test gave up on it. */
	if (!m.mnt.empty())
		umount2(m.mnt.c_str(), MNT_DETACH);
	for (pid_t p : m.daemons)
		kill(p, SIGTERM);
	for (pid_t p : m.daemons)
		reap(p, 100);
	if (m.loopfd != -1)
		close(m.loopfd);
	if (m.smbfeed != -1)
		close(m.smbfeed);
	/* The next test's namespace starts as a copy of this one. */
	if (m.etcbound)
		umount2("/etc/davfs2", MNT_DETACH);
	if (m.runbound)
		umount2("/run", MNT_DETACH);
	m = Mount();
}
