#!/bin/sh
# reproduce.sh: builds the release of HEAD twice, in two fresh clones
# in two directories, the second a while after the first, and compares
# every file of the two dist/ directories.  Prints the files that differ
# and exits 1 if any does.  Takes two runs of release.sh, without the
# tests unless RELEASE_TESTS=1 is set: what is compared is what is built.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
for side in a b; do
	git clone -q "$top" "$work/$side-$(date +%s)"
done
for dir in "$work"/a-* "$work"/b-*; do
	(cd "$dir" && RELEASE_TESTS=${RELEASE_TESTS:-0} scripts/release.sh \
		>"$dir.log" 2>&1) || {
		tail -n 30 "$dir.log"
		exit 1
	}
	sleep 2
done
a=$(echo "$work"/a-*/dist)
b=$(echo "$work"/b-*/dist)
differ=0
for f in "$a"/*; do
	n=$(basename "$f")
	if ! cmp -s "$f" "$b/$n"; then
		echo "differs: $n"
		differ=1
	fi
done
[ "$differ" = 0 ] && echo "all $(ls "$a" | wc -l) files of dist/ are byte for byte the same"
exit "$differ"
