#!/bin/sh
# bare.sh [all|ci]: tries the README's quick start as a new user would,
# on a bare machine: makes a minimal Debian 12 root with mmdebstrap (base
# system, apt and git), clones this repository into it, and runs there,
# as root, the README's first quick-start command, which must print the
# stripped sample; with "all", the second too, which must pass; with
# "ci", all that CI runs (.ci/run), which must pass.  The commands are
# read from the README itself.  Needs root and mmdebstrap.
set -eu
cd "$(dirname "$0")/.."
top=$PWD
root=$(mktemp -d "${TMPDIR:-/var/tmp}/vardle-bare.XXXXXX")
cleanup() {
	umount "$root/proc" 2>/dev/null || true
	# Whatever is still mounted there is not for rm to walk into.
	if grep -q " $root/" /proc/mounts; then
		echo "bare.sh: $root is left, as something is mounted inside it"
		return
	fi
	rm -rf "$root"
}
trap cleanup EXIT

# The quick-start commands: the lines after the comments that name them.
first=$(sed -n '/^# Build, then strip/{n;p;q}' README.md)
second=$(sed -n '/^# Build and run the whole test suite/{n;p;q}' README.md)
[ -n "$first" ] && [ -n "$second" ] || { echo "bare.sh: no quick start in README.md"; exit 1; }

# The packages come from where this machine's come from.
mirrors=
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
	[ -s "$f" ] && mirrors="$mirrors $f"
done
# shellcheck disable=SC2086
mmdebstrap --quiet --variant=apt --include=git,ca-certificates bookworm "$root" $mirrors
git clone -q "$top" "$root/src"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
# npm, for zig, goes out as this machine's does: by its own certificate
# authorities, where it has any, and its settings for npm.
if ls /usr/local/share/ca-certificates/*.crt >/dev/null 2>&1; then
	mkdir -p "$root/usr/local/share/ca-certificates"
	cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
	chroot "$root" update-ca-certificates >/dev/null
fi
for f in /etc/npmrc /usr/etc/npmrc; do
	if [ -f "$f" ]; then
		mkdir -p "$root${f%/*}"
		cp "$f" "$root$f"
	fi
done
# Packages installed there start no daemons (sshd, for one) on this machine.
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
mount -t proc proc "$root/proc"

echo "== the first quick-start command, in a bare Debian 12 root"
chroot "$root" sh -c "cd /src && $first" > "$root/first.out"
cat "$root/first.out"
cmp -s "$root/src/out/prog.CMT" samples/prog.c || { echo "bare.sh: no backup of the sample"; exit 1; }
if grep -q '/\*' "$root/src/out/prog.c"; then
	echo "bare.sh: the sample was not stripped"
	exit 1
fi
grep -q "Thanks for using my software" "$root/first.out" || { echo "bare.sh: no report"; exit 1; }

case ${1:-} in
all)
	echo "== the second quick-start command, in the same root"
	chroot "$root" sh -c "cd /src && $second" ;;
ci)
	echo "== CI, in the same root"
	chroot "$root" sh -c "cd /src && CI=true bash .ci/run" ;;
esac
echo "bare.sh: the quick start works on a bare machine"
