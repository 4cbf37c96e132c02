#!/usr/bin/env python3
"""A /GS run over 10,000 directories must hold a bounded number of descriptors: it runs with a
limit of 16 open files and must still back up every file."""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tvx", required=True)
    ap.add_argument("--dirs", type=int, default=10_000)
    opts = ap.parse_args()
    w = tempfile.mkdtemp(prefix="tvx-fds-")
    try:
        src, dst = f"{w}/src", f"{w}/dst"
        os.makedirs(dst)
        made = 0
        for i in range(opts.dirs // 100):
            for j in range(100):
                d = f"{src}/D{i:03d}/E{j:03d}"
                os.makedirs(d)
                if j % 10 == 0:
                    with open(f"{d}/F{made:05d}.TXT", "w") as f:
                        f.write("x")
                    made += 1

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (16, 16))

        env = dict(os.environ, TVX_DRIVES=f"C={src};A={dst}")
        r = subprocess.run([opts.tvx, "*.*", "A:", "/GS"], cwd=src, env=env, preexec_fn=limit,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
        copied = len(os.listdir(dst))
        print(f"{opts.dirs} directories, {made} files, {copied} copied with 16 descriptors, "
              f"exit {r.returncode}")
        if r.returncode != 3 or copied != made:
            print(r.stderr.decode(errors="replace")[-2000:])
            return 1
        return 0
    finally:
        shutil.rmtree(w, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
