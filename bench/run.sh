#!/usr/bin/env bash
# Builds vardle and its benchmarks, makes the corpora from this machine's
# C headers, and prints the whole-run comparison, the memory and the cost
# per MiB at four sizes, and the filter's in-memory speed.
#
#   bench/run.sh [ROUNDS]        (default 7; the corpora take about 3 GiB)
#
# VARDLE_BENCH_DIR names where the corpora go (default /var/tmp/vardle-bench);
# the outputs are written beside them, so that is the disk measured.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-7}
dir=${VARDLE_BENCH_DIR:-/var/tmp/vardle-bench}
build=$top/build-bench
mkdir -p "$dir"

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVARDLE_TESTS=OFF -DVARDLE_BENCH=ON >/dev/null
cmake --build "$build" -j >/dev/null

corpus() { # kind size name
	[ -s "$dir/$3" ] || python3 "$top/bench/mkcorpus.py" "$1" "$2" "$dir/$3"
}
corpus headers 1G headers.c
corpus dense 1G dense.c
for s in 1M 16M 256M; do corpus headers $s headers-$s.c; done

echo "== whole runs, 1 GiB of C headers"
python3 "$top/bench/compare.py" --build "$build" --corpus "$dir/headers.c" --runs "$rounds"
echo
echo "== whole runs, 1 GiB of dense comments"
python3 "$top/bench/compare.py" --build "$build" --corpus "$dir/dense.c" --runs "$rounds" --only cat,vardle,refstrip
echo
echo "== size against cost and memory (C headers)"
for s in 1M 16M 256M; do
	python3 "$top/bench/compare.py" --build "$build" --corpus "$dir/headers-$s.c" --runs "$rounds" --only cat,vardle
done
echo
echo "== the filter alone, in memory (first 256 MiB of each corpus)"
VARDLE_HEADERS=$dir/headers.c VARDLE_DENSE=$dir/dense.c "$build/bench/filter_bench"
