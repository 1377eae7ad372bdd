#!/bin/sh
# stress.sh [ROUNDS [BUILD]]: runs the test suite of the tree BUILD
# (default build) ROUNDS times (default 5) at twice as many tests at once
# as there are cores, with one busy loop per core beside it, and prints
# how often each test failed.  A test that fails only here assumed an
# idle machine: CONTRIBUTING.md says what to do about it.
set -eu
rounds=${1:-5}
build=${2:-build}
cores=$(nproc)
logs=$(mktemp -d)
busy=
i=0
while [ "$i" -lt "$cores" ]; do
	sh -c 'while :; do :; done' &
	busy="$busy $!"
	i=$((i + 1))
done
# shellcheck disable=SC2086
trap 'kill $busy 2>/dev/null; rm -rf "$logs"' EXIT INT TERM
r=1
while [ "$r" -le "$rounds" ]; do
	ctest --test-dir "$build" -j"$((2 * cores))" --timeout 600 \
		>"$logs/round.$r" 2>&1 || true
	printf 'round %s of %s: %s\n' "$r" "$rounds" \
		"$(grep -E 'tests passed' "$logs/round.$r" || echo 'no summary')"
	r=$((r + 1))
done
echo "failures per test, in $rounds rounds with $cores busy loops beside:"
cat "$logs"/round.* | sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\(Failed\|Timeout\|SEGFAULT\|Subprocess aborted\))$/\1/p' |
	sed 's/  *# GetParam.*//' | sort | uniq -c | sort -rn
