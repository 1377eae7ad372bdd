#!/bin/bash
# run.sh VARDLE HOLDAT WORK [FS...]: cuts the power of a virtual machine
# while vardle strips files on each filesystem, and checks what the next
# boot finds.  Debian's cloud kernel boots under qemu from an initramfs
# made here (busybox, vardle, holdat); each filesystem is a disk image
# made here.  A cut falls a few seconds after the last of a series of
# runs, or inside one run, held by holdat before each call of it that
# changes the disk.  After each cut the image is checked as the next
# boot would find it (fsck, then a boot that reads every file): every
# original must be whole under its name or its backup name, the name
# must hold the original or the stripped text whole, and a run that
# ended 0 must have both on the storage.  Exits 77 (skipped)
# where qemu or the kernel cannot be had.
#
# VARDLE_POWERCUT_DELAYS: seconds after the last run (default "1 2 6 12"),
# each cut once as the kernel writes back by default and once with it
# writing back within a second ("soon").
# VARDLE_KERNEL_CACHE: where the kernel package is kept (default WORK/kernel).
set -u
vardle=$(realpath "$1") holdat=$(realpath "$2") work=$3
shift 3
filesystems=${*:-ext4 xfs btrfs vfat exfat}
delays=${VARDLE_POWERCUT_DELAYS:-1 2 6 12}
skip() { echo "skipped: $*"; exit 77; }

for t in qemu-system-x86_64 busybox cpio gzip md5sum dpkg-deb; do
	command -v "$t" >/dev/null || skip "no $t here"
done
file -L "$(command -v busybox)" | grep -q 'statically linked' || skip "busybox is not the static one"
mkdir -p "$work"
work=$(realpath "$work")

# The kernel, from Debian's package, unpacked but not installed.
cache=${VARDLE_KERNEL_CACHE:-$work/kernel}
if [ ! -d "$cache/x/boot" ]; then
	rm -rf "$cache" && mkdir -p "$cache"
	pkg=$(apt-cache depends linux-image-cloud-amd64 2>/dev/null | awk '/Depends: linux-image-/ { print $2; exit }')
	[ -n "$pkg" ] || skip "apt knows no linux-image-cloud-amd64"
	(cd "$cache" && apt-get download "$pkg" >/dev/null 2>&1) || skip "$pkg cannot be downloaded"
	dpkg-deb -x "$cache"/linux-image-*.deb "$cache/x" || skip "$pkg does not unpack"
fi
kernel=$(ls "$cache"/x/boot/vmlinuz-* | head -n 1)
mods=$(ls -d "$cache"/x/lib/modules/*)

# Modules in the order they load, each after what it depends on: for
# each filesystem the disk's and its own.
order=
want() {
	local f d
	case " $order " in *" $1 "*) return 0 ;; esac
	f=$(find "$mods" -name "$1.ko" | head -n 1)
	[ -n "$f" ] || return 1
	for d in $(strings "$f" | sed -n 's/^depends=//p' | tr ',' ' '); do
		want "$d" || return 1
	done
	order="$order $1"
}
modules() {
	case $1 in
	ext4) echo virtio_pci virtio_blk ;;
	vfat) echo virtio_pci virtio_blk fat vfat nls_cp437 nls_utf8 nls_ascii nls_iso8859-1 ;;
	*) echo virtio_pci virtio_blk "$1" ;;
	esac
}

# The texts, and what each becomes, by this very program on this host.
rm -rf "$work/root" "$work/expect" && mkdir -p "$work/root/src" "$work/expect"
for i in $(seq -w 0 9); do
	for k in $(seq 0 $((i * 40 + 5))); do
		printf 'int v%s_%s = %s; /* the %s of %s */\n/* a\n * block */ x = y / z; /**/\n' "$i" "$k" "$k" "$k" "$i"
	done >"$work/root/src/f$i.c"
done
cp "$work"/root/src/* "$work/expect/"
(cd "$work/expect" && for f in *.c; do "$vardle" "$f" >/dev/null || exit 1; done) || { echo "vardle failed on the host"; exit 1; }

# The initramfs: busybox, the modules, vardle and holdat with their libraries.
root=$work/root
mkdir -p "$root"/{bin,dev,proc,sys,mnt,mods}
cp "$(command -v busybox)" "$root/bin/busybox"
for fs in $filesystems; do
	order=
	for m in $(modules "$fs"); do
		want "$m" || skip "the kernel package has no module $m"
	done
	for m in $order; do cp "$(find "$mods" -name "$m.ko" | head -n 1)" "$root/mods/"; done
	echo "$order" >"$root/mods/$fs"
done
cp "$vardle" "$root/vardle"
cp "$holdat" "$root/holdat"
for lib in $( (ldd "$vardle"; ldd "$holdat") | grep -o '/[^ ]*' | sort -u); do
	mkdir -p "$root$(dirname "$lib")"
	cp -L "$lib" "$root$lib"
done
cat >"$root/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for w in $(cat /proc/cmdline); do
	case $w in vardle.*=*) w=${w#vardle.}; eval "${w%%=*}=${w#*=}" ;; esac
done
for m in $(cat /mods/$fs); do insmod /mods/$m.ko 2>/dev/null; done
for i in $(seq 100); do [ -b /dev/vdb ] && break; sleep 0.1; done
# The disk of the cut before, as the next boot finds it.
if [ "$check" = 1 ]; then
	mount -t "$fs" /dev/vdb /mnt || echo MOUNTFAILED
	for f in /mnt/*; do [ -f "$f" ] && echo "SUM ${f#/mnt/} $(md5sum <"$f" | cut -d' ' -f1)"; done
	umount /mnt
	echo CHECKED
fi
[ "$mode" = none ] && poweroff -f
mount -t "$fs" /dev/vda /mnt || { echo MOUNTFAILED; poweroff -f; }
cd /mnt
cp /src/* . && sync
# Half the cuts find a system that writes back within a second, as one
# short of memory does: then what reaches the disk first varies.
if [ "$soon" = 1 ]; then
	echo 100 >/proc/sys/vm/dirty_expire_centisecs
	echo 20 >/proc/sys/vm/dirty_writeback_centisecs
fi
echo READY
case $mode in
after)
	for f in *.c; do /vardle "$f" >/dev/null 2>&1; echo "RAN $f $?"; done
	echo ALLDONE ;;
hold)
	/holdat "$n" /vardle f5.c >/dev/null ;;
esac
sleep 1000
EOF
chmod 755 "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"

# Boots the machine with the disk to cut as vda and the disk of the cut
# before as vdb, each a file or an empty one, the console to log; the
# words given go on the kernel's command line.  Leaves $qemu its pid.
boot() {
	local cutimg=$1 checkimg=$2 log=$3
	shift 3
	: >"$log"
	qemu-system-x86_64 -m 256 -display none -monitor none -no-reboot \
		-serial "file:$log" -kernel "$kernel" -initrd "$work/initrd.gz" \
		-append "console=ttyS0 panic=-1 quiet $*" \
		-drive "file=$cutimg,if=virtio,format=raw,cache=writeback" \
		-drive "file=$checkimg,if=virtio,format=raw,cache=writeback" \
		</dev/null >/dev/null 2>&1 &
	qemu=$!
}
# Waits until log holds a line matching the pattern, or qemu ends, or
# the bound passes: a slow machine only waits longer.
waitfor() {
	local log=$1 pat=$2 i
	for i in $(seq 6000); do
		grep -qE "$pat" "$log" && return 0
		kill -0 "$qemu" 2>/dev/null || { grep -qE "$pat" "$log"; return; }
		sleep 0.1
	done
	return 1
}

mkimage() {
	local fs=$1 img=$2
	rm -f "$img"
	case $fs in
	xfs) truncate -s 320M "$img" && mkfs.xfs -q "$img" ;;
	btrfs) truncate -s 160M "$img" && mkfs.btrfs -q "$img" >/dev/null ;;
	vfat) truncate -s 64M "$img" && mkfs.vfat -F 32 "$img" >/dev/null ;;
	exfat) truncate -s 64M "$img" && mkfs.exfat "$img" >/dev/null ;;
	ext4) truncate -s 64M "$img" && mkfs.ext4 -q "$img" ;;
	esac
}
# The check a user's next boot makes where it makes one; journals are
# replayed by the mount itself, and checked after.
fsckbefore() {
	case $1 in
	ext4) e2fsck -fy "$2" >/dev/null 2>&1; [ $? -lt 4 ] ;;
	vfat) fsck.vfat -a -w "$2" >/dev/null 2>&1; [ $? -lt 2 ] ;;
	exfat) fsck.exfat -y "$2" >/dev/null 2>&1; [ $? -lt 4 ] ;;
	*) return 0 ;;
	esac
}
fsckafter() {
	case $1 in
	xfs) xfs_repair -n "$2" >/dev/null 2>&1 ;;
	btrfs) btrfs check "$2" >/dev/null 2>&1 ;;
	*) return 0 ;;
	esac
}

# Judges one cut from what the boot after it read (sums) and what the
# cut's own console said (log): a row of what each file was found as.
# Returns 1 where an original is lost, or a run that ended 0 has no
# backup on the storage.
judge() {
	local what=$1 sums=$2 log=$3 f o s a b ran bad=0 row= odd=
	for f in "$work"/root/src/*.c; do
		f=$(basename "$f")
		case $what in *hold*) [ "$f" = f5.c ] || continue ;; esac
		o=$(md5sum <"$work/root/src/$f" | cut -d' ' -f1)
		s=$(md5sum <"$work/expect/$f" | cut -d' ' -f1)
		a=$(awk -v n="$f" '$1 == "SUM" && $2 == n { print $3 }' "$sums")
		b=$(awk -v n="${f%%.*}.CMT" '$1 == "SUM" && $2 == n { print $3 }' "$sums")
		ran=$(tr -d '\r' <"$log" | awk -v n="$f" '$1 == "RAN" && $2 == n { print $3 }')
		if [ "$a" != "$o" ] && [ "$b" != "$o" ]; then
			row="$row lost" bad=1
			echo "$what: $f: the original is lost (name ${a:-gone}, backup ${b:-gone})"
		elif [ "$ran" = 0 ] && { [ "$b" != "$o" ] || [ "$a" != "$s" ]; }; then
			row="$row unkept" bad=1
			echo "$what: $f: the run ended 0 and its files are not on the storage (name ${a:-gone}, backup ${b:-gone})"
		elif [ "$a" != "$o" ] && [ "$a" != "$s" ]; then
			row="$row torn" bad=1
			echo "$what: $f: the name holds neither text whole (${a:-gone})"
		elif [ "$a" = "$s" ] && [ "$b" = "$o" ]; then
			row="$row done"
		elif [ "$a" = "$o" ] && [ "$b" = "$o" ]; then
			row="$row both" odd="$odd $f"
		else
			row="$row untouched"
		fi
	done
	echo "$what:$(echo "$row" | tr ' ' '\n' | sed '/^$/d' | sort | uniq -c | awk '{ printf " %s %s", $1, $2 }')${odd:+ (not done:$odd)}"
	return $bad
}

# Each filesystem on its own: cuts a few seconds after the last of ten
# runs, then inside one run before each of its calls that changes the
# disk, until the run has no more.  Each boot also reads the disk of the
# cut before it.
one() {
	local fs=$1 dir=$work/$1 k=0 n=0 cutimg checkimg what prev= prevlog= held failed=0 total=0
	local -a plan
	mkdir -p "$dir"
	: >"$dir/none.img"
	for d in $delays; do plan+=("after $d" "soon $d"); done
	while :; do
		if [ ${#plan[@]} -eq 0 ] && [ "$n" != end ]; then
			n=$((n + 1))
			[ "$n" -le 40 ] && plan+=("hold $n") || n=end
		fi
		what=${plan[0]:-}
		plan=("${plan[@]:1}")
		[ -z "$what" ] && [ -z "$prev" ] && break
		k=$((k + 1))
		cutimg=$dir/none.img checkimg=$dir/none.img
		if [ -n "$what" ]; then
			cutimg=$dir/cut$k.img
			mkimage "$fs" "$cutimg" || { echo "$fs: mkfs failed"; failed=$((failed + 1)); break; }
		fi
		[ -n "$prev" ] && checkimg=$dir/cut$((k - 1)).img
		set -- $what
		boot "$cutimg" "$checkimg" "$dir/boot$k.log" vardle.fs="$fs" \
			vardle.mode="$(echo "${1:-none}" | sed s/soon/after/)" vardle.n="${2:-0}" \
			vardle.soon=$([ "${1:-}" = soon ] && echo 1 || echo 0) \
			vardle.check=$([ -n "$prev" ] && echo 1 || echo 0)
		if [ -n "$prev" ]; then
			total=$((total + 1))
			if ! waitfor "$dir/boot$k.log" '^(CHECKED|MOUNTFAILED)' ||
				grep -q '^MOUNTFAILED' "$dir/boot$k.log"; then
				echo "$fs $prev: the disk did not mount after the cut"
				failed=$((failed + 1))
			else
				tr -d '\r' <"$dir/boot$k.log" | sed '/^CHECKED/q' >"$dir/sums$k"
				judge "$fs $prev" "$dir/sums$k" "$prevlog" || failed=$((failed + 1))
				fsckafter "$fs" "$checkimg" || { echo "$fs $prev: the check after found errors"; failed=$((failed + 1)); }
			fi
			rm -f "$checkimg"
			prev=
		fi
		if [ -z "$what" ]; then
			wait "$qemu" 2>/dev/null
			continue
		fi
		if [ "$1" != hold ]; then
			waitfor "$dir/boot$k.log" '^(ALLDONE|MOUNTFAILED)' && sleep "$2"
		else
			waitfor "$dir/boot$k.log" '^(HELD|NOHOLD|MOUNTFAILED)'
		fi
		kill -9 "$qemu" 2>/dev/null
		wait "$qemu" 2>/dev/null
		if grep -q '^MOUNTFAILED' "$dir/boot$k.log" ||
			! grep -qE '^(ALLDONE|HELD|NOHOLD)' "$dir/boot$k.log"; then
			echo "$fs $what: the runs did not come to the cut"
			failed=$((failed + 1))
			continue
		fi
		if grep -q '^NOHOLD' "$dir/boot$k.log"; then
			n=end
			rm -f "$cutimg"
			continue
		fi
		held=$(grep -E '^HELD' "$dir/boot$k.log" | tr -d '\r' | cut -d' ' -f3)
		prev="$what${held:+ ($held)}" prevlog=$dir/boot$k.log
		fsckbefore "$fs" "$cutimg" || { echo "$fs $prev: fsck failed"; failed=$((failed + 1)); }
	done
	echo "$total $failed" >"$work/$fs.tally"
}

for fs in $filesystems; do
	rm -f "$work/$fs.tally"
	one "$fs" >"$work/$fs.out" 2>&1 &
done
wait
passed=0 failed=0
for fs in $filesystems; do
	cat "$work/$fs.out"
	read -r t f <"$work/$fs.tally" 2>/dev/null || { t=1 f=1; }
	passed=$((passed + t - f)) failed=$((failed + f))
done
echo "powercut: $passed passed, $failed failed"
[ "$failed" = 0 ]
