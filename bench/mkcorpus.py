#!/usr/bin/env python3
"""Writes a benchmark corpus of a given size.

  mkcorpus.py headers SIZE OUT   C headers under /usr/include, end to end
  mkcorpus.py dense SIZE OUT     text crowded with '/' and '*' and tiny comments

SIZE takes a K, M or G suffix (powers of 1024).  Both are deterministic.
"""
import os
import random
import sys


def size(s):
    mult = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    return int(s[:-1]) * mult[s[-1]] if s[-1] in mult else int(s)


def headers():
    files = []
    for root, dirs, names in os.walk("/usr/include"):
        dirs.sort()
        files += [os.path.join(root, n) for n in sorted(names) if n.endswith(".h")]
    chunk = bytearray()
    for f in files:
        try:
            with open(f, "rb") as h:
                chunk += h.read()
        except OSError:
            pass
    return bytes(chunk)


def dense():
    # Short comments every few bytes, and slashes and stars outside them,
    # so that about 60 % of the bytes are '/' or '*'.
    rng = random.Random(2026)
    tokens = [b"/**/", b"/*a*/", b"a/b", b"*p", b"//", b"/* */", b"x*y", b"/*/**/", b"**", b"i", b"\n", b"ab"]
    weights = [6, 5, 5, 4, 3, 3, 3, 2, 2, 8, 1, 8]
    out = bytearray()
    while len(out) < 8 << 20:
        out += b"".join(rng.choices(tokens, weights, k=4096))
    return bytes(out)


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("headers", "dense"):
        sys.exit(__doc__)
    chunk = headers() if sys.argv[1] == "headers" else dense()
    want = size(sys.argv[2])
    with open(sys.argv[3], "wb") as out:
        while want > 0:
            piece = chunk[:want]
            out.write(piece)
            want -= len(piece)


if __name__ == "__main__":
    main()
