#!/usr/bin/env python3
"""Directories another user may not list, as that user sees them: the real tvx run through
setpriv as nobody over a root-owned tree with mode-700 and mode-711 directories. A walk names each
one it could not enter on the error stream and counts a failure; a source directory that cannot be
listed does too, instead of passing for an empty one. Each says why in the system's words, as
do a target directory nobody may write in and a source whose archive attribute nobody may clear.
Needs root and setpriv (exit 77 without)."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

NOBODY = 65534


def put(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tvx", required=True)
    built = os.path.realpath(ap.parse_args().tvx)
    if os.geteuid() != 0:
        print("skipped: needs root to run tvx as another user")
        return 77
    if shutil.which("setpriv") is None:
        print("skipped: no setpriv (util-linux)")
        return 77

    top = tempfile.mkdtemp(prefix="tvx-perm-")
    try:
        os.chmod(top, 0o755)
        # A copy nobody can reach: the build tree may lie below a directory closed to others.
        shutil.copy(built, f"{top}/tvx")
        tvx = f"{top}/tvx"
        c, a = f"{top}/c", f"{top}/a"
        put(f"{c}/TOP.TXT", "top")
        put(f"{c}/OPEN/OPEN.TXT", "open")
        put(f"{c}/CLOSED/SECRET.TXT", "secret")   # mode 700: cannot be entered
        put(f"{c}/PASS/INSIDE.TXT", "inside")     # mode 711: entered, not listed
        for d, mode in ((c, 0o755), (f"{c}/OPEN", 0o755), (f"{c}/CLOSED", 0o700),
                        (f"{c}/PASS", 0o711)):
            os.chmod(d, mode)
        for f in ("TOP.TXT", "OPEN/OPEN.TXT", "CLOSED/SECRET.TXT", "PASS/INSIDE.TXT"):
            os.chmod(f"{c}/{f}", 0o644)
        os.makedirs(a)
        os.chown(a, NOBODY, NOBODY)
        b = f"{top}/b"                              # root's: nobody may not write in it
        os.makedirs(b)
        os.chmod(b, 0o755)
        env = {"PATH": "/usr/bin:/bin", "LANG": "C", "TVX_DRIVES": f"C={c};A={a};B={b}"}

        def run(*args):
            return subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
                                   "--clear-groups", tvx, *args], cwd=c, env=env,
                                  capture_output=True, text=True, timeout=60)

        # name, arguments, the error stream, the exit code, what A: holds afterwards
        cases = [
            ("walk", ["*.*", "A:", "/GS"],
             "Couldn't enter directory C:\\CLOSED: Permission denied\n"
             "Couldn't enter directory C:\\PASS: Permission denied\n", 2,
             ["OPEN.TXT", "TOP.TXT"]),
            ("closed source pattern", ["CLOSED\\*.*", "A:"],
             "Couldn't list directory CLOSED: Permission denied\n", 1, []),
            ("closed source directory", ["C:\\PASS", "A:"],
             "Couldn't list directory C:\\PASS: Permission denied\n", 1, []),
            ("below a closed directory", ["CLOSED\\SUB\\*.*", "A:"],
             "Couldn't list directory CLOSED\\SUB: Permission denied\n", 1, []),
            ("closed beside an open one", ["PASS\\*.*", "OPEN\\*.*", "A:"],
             "Couldn't list directory PASS: Permission denied\n", 2, ["OPEN.TXT"]),
            # The target's directory refuses nobody: the run stops, and says why.
            ("target not writable", ["TOP.TXT", "B:"],
             "Couldn't open target B:TOP.TXT: Permission denied\n", 1, []),
            # A source nobody may read but not change: copied and counted, its archive
            # attribute stays, and the error stream says so (by its full path: the clear waits
            # for the copy to be on the medium, and may be said lines later).
            ("archive attribute that cannot be cleared", ["TOP.TXT", "A:", "/A"],
             "Couldn't clear the archive attribute of C:\\TOP.TXT: Permission denied\n", 3,
             ["TOP.TXT"]),
        ]
        failed = 0
        for name, args, err, code, copies in cases:
            for f in os.listdir(a):
                os.unlink(f"{a}/{f}")
            r = run(*args)
            got = (r.stderr, r.returncode, sorted(os.listdir(a)))
            if got != (err, code, copies):
                failed += 1
                print(f"FAIL {name}: got {got!r}, expected {(err, code, copies)!r}\n{r.stdout}")
            else:
                print(f"ok   {name}")
        print(f"{len(cases) - failed} passed, {failed} failed")
        return 1 if failed else 0
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
