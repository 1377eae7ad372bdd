#!/usr/bin/env python3
"""Times whole runs of vardle against cat, cp, dd, the character machine and perl.

dd copies through a megabyte buffer of its own, read(2) in and write(2)
out, which is the floor for any filter that moves the text through memory.

  compare.py --build DIR --corpus FILE [--runs N] [--only NAMES]
             [--variant NAME=BINARY ...]

A variant is another vardle binary (a trial build, say), run like vardle
and listed under its own name.

Every command reads the corpus and writes a file beside it; the commands
are run in a shuffled order each round, N rounds, with `sync` outside the
timing.  vardle strips its input in place, so it gets a copy: the backup
its last run left, which holds the untouched corpus, renamed back
(checked at the end).  A copy written just before the run would take the
memory the others find free, and this machine charges for the first write
into memory it has handed back to its host: only commands that start
alike compare.
Prints, per command, the median, least and greatest wall time, the median
of its per-round ratios to cat ("x cat"), the ratio of its least time to
cat's ("min/min", what the command costs when the machine stays out of
the way), the median time per MiB, the peak resident memory of any
round, and the median user and system time (to a hundredth of a second,
as GNU time gives them), which tell the filter's own work from the
kernel's copying.
"""
import argparse
import ctypes
import mmap
import filecmp
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def timed(argv, stdout):
    """Runs argv; returns (wall seconds, peak RSS in KiB, user seconds,
    system seconds).

    GNU time measures the memory: a child forked from Python would count
    Python's own pages in its peak."""
    # Beside the corpus, on a share, a file just closed may still be busy.
    rssfile = os.path.join(tempfile.gettempdir(), "compare-%d.rss" % os.getpid())
    with open(stdout, "wb") as out:
        t0 = time.perf_counter()
        code = subprocess.call(["/usr/bin/time", "-f", "%M %U %S", "-o", rssfile] + argv, stdout=out)
        t = time.perf_counter() - t0
    if code != 0:
        sys.exit("%s exited with %d" % (" ".join(argv), code))
    with open(rssfile) as f:
        kib, user, sys_ = f.read().split()[-3:]
    os.unlink(rssfile)
    return t, int(kib), float(user), float(sys_)


def warm(path):
    """Reads path through, so that the run finds it in the page cache.

    This machine drops clean cache within seconds; without this a run may
    read its input from the disk or not, as it happens."""
    buf = bytearray(1 << 20)
    with open(path, "rb", buffering=0) as f:
        while f.readinto(buf):
            pass


def claim(size):
    """Touches size bytes of fresh memory and frees them again.

    This machine hands idle memory back to its host, and the first write
    into a page taken back costs about 0.5 s per GiB; whichever command
    happens to run first after memory was freed would be charged for it.
    Touching twice the corpus just before each run leaves every command
    pages the guest already holds."""
    m = mmap.mmap(-1, size)
    buf = (ctypes.c_char * size).from_buffer(m)
    ctypes.memset(ctypes.addressof(buf), 1, size)
    del buf
    m.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--only", default="cat,cp,dd,vardle,refstrip,perl")
    ap.add_argument("--variant", action="append", default=[])
    args = ap.parse_args()

    corpus = os.path.abspath(args.corpus)
    work = os.path.dirname(corpus)
    out = os.path.join(work, "out.c")
    victim = os.path.join(work, "victim.c")
    backup = os.path.join(work, "victim.CMT")
    vardle = os.path.join(args.build, "vardle")
    refstrip = os.path.join(args.build, "bench", "refstrip")

    commands = {
        "cat": (["cat", corpus], out),
        "cp": (["cp", corpus, out], os.devnull),
        "dd": (["dd", "if=" + corpus, "of=" + out, "bs=1M", "status=none"], os.devnull),
        "vardle": ([vardle, "victim.c"], os.devnull),
        "refstrip": ([refstrip, corpus, out], os.devnull),
        "perl": (["perl", "-0777", "-pe", r"s{/\*.*?\*/}{}gs", corpus], out),
    }
    strippers = {"vardle"}
    for v in args.variant:
        name, binary = v.split("=", 1)
        commands[name] = ([os.path.abspath(binary), "victim.c"], os.devnull)
        strippers.add(name)
    names = [n for n in args.only.split(",") + [v.split("=")[0] for v in args.variant]
             if n in commands]
    if "cat" not in names:
        names.insert(0, "cat")

    times = {n: [] for n in names}
    cpu = {n: [] for n in names}
    rss = {n: 0 for n in names}
    os.chdir(work)
    rng = random.Random(1)
    for _ in range(args.runs):
        # A shuffled order each round spreads what one command leaves
        # behind for the next evenly over all of them.
        order = names[:]
        rng.shuffle(order)
        for n in order:
            argv, stdout = commands[n]
            # Flush first, then free the last output and start at once:
            # memory freed a while ago goes back to the host, and taking
            # it back costs the first writer about 0.5 s per GiB.
            subprocess.run(["sync"], check=True)
            if os.path.exists(out):
                os.unlink(out)
            if n in strippers:
                if os.path.exists(backup):
                    os.replace(backup, victim)
                else:
                    shutil.copyfile(corpus, victim)
                    subprocess.run(["sync"], check=True)
            warm(victim if n in strippers else corpus)
            claim(2 * os.path.getsize(corpus) + (64 << 20))
            t, m, u, k = timed(argv, stdout)
            times[n].append(t)
            cpu[n].append((u, k))
            rss[n] = max(rss[n], m)
    if strippers & set(names) and not filecmp.cmp(backup, corpus, shallow=False):
        sys.exit("vardle's backup differs from the corpus")
    for f in (out, victim, backup):
        if os.path.exists(f):
            os.unlink(f)

    size = os.path.getsize(corpus)
    print("corpus %s, %.1f MiB, %d rounds" % (os.path.basename(corpus), size / 2**20, args.runs))
    mib = size / 2**20
    print("%-10s %9s %8s %8s %8s %8s %9s %8s %7s %7s" % ("command", "median s", "min s",
          "max s", "x cat", "min/min", "ms/MiB", "RSS KiB", "user s", "sys s"))
    for n in names:
        ratios = [t / c for t, c in zip(times[n], times["cat"])]
        med = statistics.median(times[n])
        print("%-10s %9.3f %8.3f %8.3f %8.2f %8.2f %9.3f %8d %7.2f %7.2f" % (n, med,
              min(times[n]), max(times[n]), statistics.median(ratios),
              min(times[n]) / min(times["cat"]), 1000 * med / mib, rss[n],
              statistics.median(u for u, _ in cpu[n]),
              statistics.median(k for _, k in cpu[n])))


if __name__ == "__main__":
    main()
