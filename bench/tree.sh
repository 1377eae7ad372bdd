#!/bin/sh
# tree.sh [ROUNDS] [VARDLE] [TREE]: times the ways of stripping a whole tree
# of C headers with vardle, perl and sed, serial and on every core, each on
# a fresh copy, all forms once a round in a shuffled order, ROUNDS times
# (default 5).  TREE is "include" (the headers under /usr/include, the
# default) or "all" (those and the ones under /usr/lib).  Prints each
# form's median, the median of the rounds' ratios of vardle to perl and to
# sed, and how many originals each form did not keep beside their file.
# "durable" is perl made to sync as vardle does (bench/durable.pl): what
# the syncs alone cost, beside what the rest of a run costs.
# VARDLE defaults to build/vardle.
set -eu
rounds=${1:-5}
vardle=$(realpath "${2:-build/vardle}")
durable=$(realpath "$(dirname "$0")/durable.pl")
tree=${3:-include}
cores=$(nproc)
work=${VARDLE_BENCH_DIR:-/var/tmp/vardle-bench}/tree
src=$work/src
rm -rf "$work"
mkdir -p "$src/include"
(cd /usr/include && find . -name '[!.]*.h' -type f -print0 | cpio -0pdm --quiet "$src/include")
if [ "$tree" = all ]; then
	mkdir -p "$src/lib"
	(cd /usr/lib && find . -name '[!.]*.h' -type f -print0 | cpio -0pdm --quiet "$src/lib")
fi
files=$(find "$src" -name '*.h' -type f | wc -l)
dirs=$(find "$src" -name '*.h' -type f -printf '%h\n' | sort -u | wc -l)
echo "tree: $files headers in $dirs directories, $(du -sh "$src" | cut -f1); $cores cores"

# Each form runs from the top of a copy of the tree, with the program as
# $V and the number of cores as $P.  vardle runs in each file's directory,
# where its backup and temporary file belong: "each" one run per file, as
# the program once had to, the others many files a run.  perl and sed
# keep NAME.h.bak.
each='find . -name "[!.]*.h" -type f -execdir "$V" {} \; >/dev/null'
vardle1='find . -name "[!.]*.h" -type f -execdir "$V" {} + >/dev/null'
vardleP='find . -type d -print0 | xargs -0 -P"$P" -I@ find @ -maxdepth 1 -name "[!.]*.h" -type f -execdir "$V" {} + >/dev/null'
perl1='find . -name "[!.]*.h" -type f -exec perl -0777 -pi.bak -e "s:/\*.*?\*/::gs" {} +'
perlP='find . -name "[!.]*.h" -type f -print0 | xargs -0 -P"$P" -n64 perl -0777 -pi.bak -e "s:/\*.*?\*/::gs"'
sed1='find . -name "[!.]*.h" -type f -exec sed -z -i.bak -E "s:/\*([^*]|\*+[^*/])*\*+/::g" {} +'
sedP='find . -name "[!.]*.h" -type f -print0 | xargs -0 -P"$P" -n64 sed -z -i.bak -E "s:/\*([^*]|\*+[^*/])*\*+/::g"'
durable1='find . -name "[!.]*.h" -type f -execdir perl -0777 "$D" {} +'
durableP='find . -type d -print0 | xargs -0 -P"$P" -I@ find @ -maxdepth 1 -name "[!.]*.h" -type f -execdir perl -0777 "$D" {} +'
forms="each vardle1 vardleP perl1 perlP sed1 sedP durable1 durableP"

for r in $(seq "$rounds"); do
	for form in $(echo $forms | tr ' ' '\n' | shuf); do
		eval "cmd=\$$form"
		rm -rf "$work/t"
		cp -a "$src" "$work/t"
		sync
		t0=$(date +%s.%N)
		(cd "$work/t" && V=$vardle D=$durable P=$cores sh -c "$cmd") || true
		t1=$(date +%s.%N)
		echo "$form $r $(echo "$t1 - $t0" | bc)" >>"$work/times"
		# An original is kept beside its file when NAME.h has its
		# backup in its own directory, or NAME.h.bak for perl and sed.
		lost=$(python3 -c '
import os, sys
n = 0
for d, _, fs in os.walk(sys.argv[1]):
    have = set(fs)
    for f in fs:
        if f.endswith(".h") and not f.startswith(".") and \
           f.split(".")[0] + ".CMT" not in have and f + ".bak" not in have:
            n += 1
print(n)' "$work/t")
		echo "$form $lost" >>"$work/lost"
	done
done

python3 - "$work/times" "$work/lost" <<'END'
import statistics, sys
t = {}
for line in open(sys.argv[1]):
    form, r, s = line.split()
    t.setdefault(form, {})[r] = float(s)
lost = {}
for line in open(sys.argv[2]):
    form, n = line.split()
    lost[form] = max(lost.get(form, 0), int(n))
for form in ["each", "vardle1", "vardleP", "perl1", "perlP", "sed1", "sedP",
             "durable1", "durableP"]:
    print("%-8s median %6.3f s   originals not beside their file: %d"
          % (form, statistics.median(t[form].values()), lost[form]))
v, o = t["vardle1"], t["each"]
print("vardle1 / each: median of paired ratios %.2f" % statistics.median([v[r] / o[r] for r in v]))
for way in "1P":
    for other in ("perl", "sed", "durable"):
        v, o = t["vardle" + way], t[other + way]
        ratios = [v[r] / o[r] for r in v]
        print("vardle%s / %s%s: median of paired ratios %.2f (rounds %s)"
              % (way, other, way, statistics.median(ratios),
                 " ".join("%.2f" % x for x in ratios)))
END
rm -rf "$work"
