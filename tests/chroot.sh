#!/bin/sh
# chroot.sh PROGRAM [EMULATOR]: runs PROGRAM in an empty root that holds
# only itself (and the static emulator it runs under, if any) and a file
# to strip, and checks what it prints and leaves.  A program that needs
# any library, or a loader, cannot start there.  Needs root; exits 77,
# skipped, without it.
set -eu
[ "$(id -u)" = 0 ] || { echo "chroot needs root"; exit 77; }
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cp "$1" "$root/vardle"
run=/vardle
if [ $# -gt 1 ]; then
	cp "$2" "$root/emulator"
	run="/emulator /vardle"
fi
printf 'x = a/b; /* ratio */\n' > "$root/p.c"
# shellcheck disable=SC2086
out=$(cd "$root" && chroot "$root" $run p.c) || { echo "exit status $?"; exit 1; }
[ "$(cat "$root/p.c")" = "x = a/b; " ] || { echo "p.c holds: $(cat "$root/p.c")"; exit 1; }
[ "$(cat "$root/p.CMT")" = "x = a/b; /* ratio */" ] || { echo "no backup"; exit 1; }
case $out in
*"The commented source file is p.CMT"*) ;;
*) echo "printed: $out"; exit 1 ;;
esac
left=$(cd "$root" && ls | sort | tr '\n' ' ')
want="p.CMT p.c vardle "
[ $# -gt 1 ] && want="emulator $want"
[ "$left" = "$want" ] || { echo "left: $left"; exit 1; }
echo "ran in an empty root: $left"
