#!/usr/bin/env python3
"""Makes the benchmark's source trees under a scratch directory, once.

    make_workloads.py WORK_DIR SIZE   (SIZE: tiny or full)

Each workload gets WORK/<name>/src; a file WORK/<name>/made beside it records what was made, so a later call with
the same figures keeps what is there (the 1 GiB file is written once). Every source carries the
same old modification time, so copies that keep it are current and rerun results are stable.
"""
import os
import shutil
import sys

# 2024-03-01 12:00:00 UTC: even seconds, well inside the DOS stamp range.
STAMP_NS = 1709294400 * 10**9

SIZES = {
    # name: (kind, files, directories, bytes per file)
    "full": {
        "big": ("flat", 1, 1, 1 << 30),
        "many": ("flat", 10_000, 1, 4096),
        "long": ("long", 10_000, 1, 4096),
        "tree-large": ("tree", 100_000, 1_000, 4096),
        "tree-small": ("tree", 10_000, 100, 4096),
        "wide": ("flat", 200_000, 1, 4096),
    },
    "tiny": {
        "big": ("flat", 1, 1, 1 << 20),
        "many": ("flat", 16, 1, 4096),
        "long": ("long", 16, 1, 4096),
        "tree-large": ("tree", 40, 10, 4096),
        "tree-small": ("tree", 4, 1, 4096),
        "wide": ("flat", 32, 1, 4096),
    },
}


def content(index, size):
    # Distinct bytes per file, cheap to make: a numbered line repeated.
    line = b"file %08d of the benchmark, nothing to see here.\n" % index
    return (line * (size // len(line) + 1))[:size]


def write_file(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    finally:
        os.close(fd)
    os.utime(path, ns=(STAMP_NS, STAMP_NS))


def write_big(path, size):
    # Incompressible, so no layer below can take a shortcut.
    chunk = 1 << 24
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        left = size
        while left:
            block = os.urandom(min(chunk, left))
            view = memoryview(block)
            while view:
                view = view[os.write(fd, view):]
            left -= len(block)
    finally:
        os.close(fd)
    os.utime(path, ns=(STAMP_NS, STAMP_NS))


def make(src, name, kind, files, dirs, size):
    if kind == "flat" and name == "big":
        write_big(os.path.join(src, "BIG.BIN"), size)
        return
    if kind == "flat":
        for i in range(files):
            write_file(os.path.join(src, "F%07d.DAT" % i), content(i, size))
        return
    if kind == "long":
        for i in range(files):
            write_file(os.path.join(src, "report for march %04d.text" % i), content(i, size))
        return
    per_dir = files // dirs
    for d in range(dirs):
        sub = os.path.join(src, "D%04d" % d)
        os.mkdir(sub)
        for j in range(per_dir):
            i = d * per_dir + j
            write_file(os.path.join(sub, "F%07d.DAT" % i), content(i, size))
        os.utime(sub, ns=(STAMP_NS, STAMP_NS))


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in SIZES:
        sys.exit("usage: make_workloads.py WORK_DIR tiny|full")
    work, size_name = sys.argv[1], sys.argv[2]
    for name, (kind, files, dirs, size) in SIZES[size_name].items():
        src = os.path.join(work, name, "src")
        # Beside src, not in it: tvx copies hidden files too.
        marker = os.path.join(work, name, "made")
        figures = "%s %d %d %d\n" % (kind, files, dirs, size)
        try:
            with open(marker) as f:
                if f.read() == figures:
                    continue
        except FileNotFoundError:
            pass
        print("making %s: %d file(s) in %d director%s" % (name, files, dirs, "y" if dirs == 1 else "ies"),
              flush=True)
        if os.path.exists(marker):
            os.remove(marker)
        if os.path.exists(src):
            shutil.rmtree(src)
        os.makedirs(src)
        make(src, name, kind, files, dirs, size)
        with open(marker, "w") as f:
            f.write(figures)


if __name__ == "__main__":
    main()
