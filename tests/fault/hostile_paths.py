#!/usr/bin/env python3
"""Paths that try to escape: each row sets up a little world, runs the real tvx, and checks that
no host file outside the named drives was touched, that no raw control character from a host name
was printed, and that no file was copied onto itself."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

OLD = 1_500_000_000_000_000_000  # a stamp in the past, in ns
NEW = 1_600_000_000_000_000_000


def put(path, text, ns=OLD):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.utime(path, ns=(ns, ns))


def snapshot(root):
    """Every entry under root with its contents and time."""
    seen = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            body = open(p, "rb").read() if os.path.isfile(p) and not os.path.islink(p) else None
            seen[os.path.relpath(p, root)] = (st.st_mode, st.st_mtime_ns, body)
    return seen


# name, setup(world), arguments, cwd (relative to drive C), expected exit codes, extra check
def setup_plain(w):
    put(f"{w}/c/DOCS/REPORT.DOC", "report", NEW)


def setup_link_out(w):
    setup_plain(w)
    os.symlink(f"{w}/outside", f"{w}/c/DOCS/LINK")


def setup_target_link_out(w):
    setup_plain(w)
    os.makedirs(f"{w}/a", exist_ok=True)
    os.symlink(f"{w}/outside/CANARY.DOC", f"{w}/a/REPORT.DOC")


def setup_target_dir_link_out(w):
    setup_plain(w)
    os.makedirs(f"{w}/a", exist_ok=True)
    os.symlink(f"{w}/outside", f"{w}/a/ARC")


def setup_control_names(w):
    put(f"{w}/c/DOCS/bad\x1b[2Jname\x07.doc", "escape", NEW)
    put(f"{w}/c/DOCS/back\\slash.doc", "backslash", NEW)
    put(f"{w}/c/DOCS/tab\tname.doc", "tab", NEW)


CASES = [
    ("dot-dot above the root", setup_plain, ["..\\..\\*.*", "A:"], "", (1,)),
    ("drive-relative dot-dot", setup_plain, ["C:..\\..\\OUTSIDE\\*.*", "A:"], "DOCS", (1,)),
    ("slashes above the root", setup_plain, ["C:/../../outside/*.*", "A:"], "", (1,)),
    ("target above the root", setup_plain, ["DOCS\\*.*", "..\\..\\OUTSIDE"], "", (1, 3)),
    ("very long path", setup_plain, ["C:\\" + "DOCS\\" * 30 + "*.*", "A:"], "", (1,)),
    ("source through a link out of the drive", setup_link_out, ["DOCS\\LINK\\*.*", "A:"], "", (1,)),
    ("walk past a link out of the drive", setup_link_out, ["*.*", "A:", "/G"], "", (3,)),
    ("target file is a link out of the drive", setup_target_link_out, ["DOCS\\*.DOC", "A:"], "",
     (1, 2)),
    ("target directory is a link out", setup_target_dir_link_out, ["DOCS\\*.DOC", "A:\\ARC"], "",
     (1, 3)),
    ("control characters in host names", setup_control_names, ["DOCS\\*.*", "A:"], "", (3,)),
    ("empty argument as target", setup_plain, ["*.DOC", ""], "DOCS", (1,)),
    ("target equal to the source", setup_plain, ["C:\\DOCS\\*.*", "C:\\DOCS"], "", (1,)),
    ("same directory under two drives", setup_plain, ["C:\\DOCS\\*.*", "D:\\DOCS"], "", (1,)),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tvx", required=True)
    tvx = ap.parse_args().tvx
    failures = []
    for name, setup, args, cwd, codes in CASES:
        w = tempfile.mkdtemp(prefix="tvx-hostile-")
        try:
            os.makedirs(f"{w}/c")
            os.makedirs(f"{w}/a", exist_ok=True)
            put(f"{w}/outside/CANARY.DOC", "must stay", OLD)
            put(f"{w}/outside/OUT.DOC", "outside", NEW)
            setup(w)
            outside = snapshot(f"{w}/outside")
            sources = snapshot(f"{w}/c")
            env = dict(os.environ, TVX_DRIVES=f"C={w}/c;A={w}/a;D={w}/c")
            r = subprocess.run([tvx] + args, cwd=os.path.join(f"{w}/c", cwd), env=env,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
            problems = []
            if r.returncode not in codes:
                problems.append(f"exit {r.returncode}, expected one of {codes}")
            if snapshot(f"{w}/outside") != outside:
                problems.append("a host file outside the drives changed")
            for stream in (r.stdout, r.stderr):
                if any(b < 0x20 and b not in (0x0A, 0x09) or b == 0x7F for b in stream):
                    problems.append("a raw control character was printed")
            after = snapshot(f"{w}/c")
            for path, (mode, mtime, body) in sources.items():
                if path in after and after[path][2] != body:
                    problems.append(f"source {path} was written")
            if b"Copied" in r.stdout and name.startswith(("target equal", "same directory", "empty argument")):
                problems.append("a file was copied onto itself")
            if problems:
                failures.append(f"{name}: " + "; ".join(problems) +
                                f"\n    stdout: {r.stdout!r}\n    stderr: {r.stderr!r}")
        finally:
            shutil.rmtree(w, ignore_errors=True)
    for f in failures:
        print("FAIL " + f)
    print(f"{len(CASES)} hostile paths, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
