#!/bin/sh
# traits.sh [BUILD]: mounts every filesystem of the tests' matrix as the
# tests do (as root), and writes the column "lacks, as the probe finds it"
# of doc/filesystems.md's table from what the probe finds on each row.
# The other columns are left as they stand.  BUILD is the build
# directory, build by default; run it from the top of the tree.
set -eu
build=${1:-build}
test=$build/tests/filesystems_test
[ -x "$test" ] || { echo "traits.sh: no $test; build first" >&2; exit 1; }
found=$(mktemp)
trap 'rm -f "$found"' EXIT
# One short test a row: the probe runs, and says what it found, before
# any test is skipped.
"$test" --gtest_filter='On/Mounted.Table/*' >"$found" 2>&1 || true
python3 - doc/filesystems.md "$found" <<'END'
import re, sys
doc, found = sys.argv[1], sys.argv[2]
lacks = {}
for line in open(found):
    m = re.match(r"lacks on (\S+): (.*)$", line.rstrip("\n"))
    if m:
        lacks[m.group(1)] = m.group(2)
if not lacks:
    sys.exit("traits.sh: the probe said nothing; see " + found)
head = "| row | what is mounted | lacks, as the probe finds it |"
out, seen, intable, col = [], set(), False, None
for line in open(doc):
    cells = line.rstrip("\n").split("|")
    if line.startswith("| row |"):
        intable = True
        names = [c.strip() for c in cells]
        col = names.index("lacks, as the probe finds it")
    elif intable and line.startswith("| `"):
        name = cells[1].strip().strip("`")
        if name in lacks:
            cells[col] = " " + (lacks[name] or "nothing") + " "
            seen.add(name)
        line = "|".join(cells) + "\n"
    elif intable and not line.startswith("|"):
        intable = False
    out.append(line)
missing = sorted(set(lacks) - seen)
if missing:
    sys.exit("traits.sh: rows the table lacks: " + " ".join(missing))
open(doc, "w").write("".join(out))
print("traits.sh: %d rows written" % len(seen))
END
