#!/bin/sh
# tree.sh [ROUNDS] [VARDLE]: times the ways of stripping a whole tree, each
# on a fresh copy of the C headers under /usr/include, in turn, ROUNDS
# times (default 3), and prints each form's median and its count of
# originals not kept beside their file.  VARDLE defaults to build/vardle.
set -eu
rounds=${1:-3}
vardle=$(realpath "${2:-build/vardle}")
work=${VARDLE_BENCH_DIR:-/var/tmp/vardle-bench}/tree
src=$work/src
rm -rf "$work"
mkdir -p "$src"
(cd /usr/include && find . -name '*.h' -type f -print0 | cpio -0pdm --quiet "$src")
files=$(find "$src" -name '*.h' -type f | wc -l)
dirs=$(find "$src" -name '*.h' -type f -printf '%h\n' | sort -u | wc -l)
echo "tree: $files headers in $dirs directories, $(du -sh "$src" | cut -f1)"

# Each form runs from the top of a copy of the tree, in a shell with the
# program as $V.
serial='find . -name "*.h" -type f -exec "$V" {} \; >/dev/null'
fromtop='find . -name "*.h" -type f -print0 | xargs -0 -P16 -n1 "$V" >/dev/null'
perdir='find . -name "*.h" -type f -printf "%h\0" | sort -zu |
	xargs -0 -P16 -I{} sh -c '\''cd "$1" && for f in *.h; do "$V" "$f" || exit 1; done'\'' sh {} >/dev/null'
perl='find . -name "*.h" -type f -print0 | xargs -0 perl -0777 -pi.bak -e "s{/\*.*?\*/}{}gs"'

for form in serial fromtop perdir perl; do
	eval "cmd=\$$form"
	times=
	for r in $(seq "$rounds"); do
		rm -rf "$work/t"
		cp -a "$src" "$work/t"
		t0=$(date +%s.%N)
		(cd "$work/t" && V=$vardle sh -c "$cmd") || true
		t1=$(date +%s.%N)
		times="$times $(echo "$t1 - $t0" | bc)"
	done
	# An original is kept beside its file when NAME.h has its backup in
	# its own directory; the perl form keeps NAME.h.bak there instead.
	lost=$(cd "$work/t" && find . -name '*.h' -type f | while read -r f; do
		d=$(dirname "$f") b=$(basename "$f")
		stem=${b%%.*}
		[ -e "$d/$stem.CMT" ] || [ -e "$f.bak" ] || echo x
	done | wc -l)
	med=$(echo "$times" | tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
	printf '%-8s median %6.2f s over%s   originals not beside their file: %s\n' "$form" "$med" "$times" "$lost"
done
rm -rf "$work"
