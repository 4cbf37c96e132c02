#!/usr/bin/env python3
"""Races: while tvx backs up thousands of files, a racer process keeps exchanging (renameat2
RENAME_EXCHANGE) source directories, the target directory, source files and target files with
links to outside the drives and with FIFOs, and puts each back a moment later.

After every round: tvx ended (a hang is a failure); nothing outside the drives was created,
changed or read into a drive (the outside files hold a sentinel text that no drive file may
ever hold); no target looks current while it differs from its source; and, with the racer
stopped, a clean rerun makes every copy true and a third run finds everything current.

Run as `races.py --racer PAIRS.json` it is the racer itself.
"""
import argparse
import ctypes
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

OLD = 946_684_800_000_000_000          # older copies on the target, in ns
NEWER = 1_600_000_000_000_000_000       # the sources
SENTINEL = b"SENTINEL: outside every drive"
DOSATTRIB = "user.DOSATTRIB"
SENTINEL_ATTRIB = b"0x7\x00"            # read-only, hidden, system: nothing in a drive has them
RENAME_EXCHANGE = 2
SYS_renameat2 = 316                     # x86_64
AT_FDCWD = -100

_libc = ctypes.CDLL(None, use_errno=True)


def exchange(a, b):
    """Swaps two names atomically; False when either is missing (the other racer step moved it)."""
    fn = getattr(_libc, "renameat2", None)
    if fn is not None:
        r = fn(AT_FDCWD, os.fsencode(a), AT_FDCWD, os.fsencode(b), RENAME_EXCHANGE)
    else:
        r = _libc.syscall(SYS_renameat2, AT_FDCWD, os.fsencode(a), AT_FDCWD, os.fsencode(b),
                          RENAME_EXCHANGE)
    return r == 0


def racer(pairs_file):
    """Exchanges a random pair, waits a moment, exchanges it back; until SIGTERM."""
    with open(pairs_file) as f:
        pairs = json.load(f)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    rng = random.Random(os.getpid())
    swaps = 0
    while not stop:
        a, b = rng.choice(pairs)
        if exchange(a, b):
            swaps += 1
            if rng.random() < 0.5:
                time.sleep(rng.uniform(0, 0.0003))
            exchange(a, b)  # always put back, even when asked to stop
    print(swaps)
    return 0


def start_racer(pairs, base):
    path = os.path.join(base, "pairs.json")
    with open(path, "w") as f:
        json.dump(pairs, f)
    return subprocess.Popen([sys.executable, os.path.abspath(__file__), "--racer", path],
                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)


def stop_racer(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        out, _ = proc.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return 0
    return int(out.strip() or 0)


def snapshot(root):
    """Every entry under root: mode, times (ctime shows a chmod, an xattr or a truncate), content."""
    seen = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            body = None
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, "rb") as f:
                    body = f.read()
            seen[os.path.relpath(p, root)] = (st.st_mode, st.st_mtime_ns, st.st_ctime_ns, body)
    return seen


def holding_sentinel(root):
    found = []
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            p = os.path.join(dirpath, name)
            try:
                st = os.lstat(p)
                if not os.path.isfile(p) or os.path.islink(p):
                    continue
                with open(p, "rb") as f:
                    if SENTINEL in f.read():
                        found.append(p)
            except OSError:
                pass
    return found


def holding_sentinel_attrib(root):
    """Regular files in root whose stored attributes are the outside files' own."""
    found = []
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            p = os.path.join(dirpath, name)
            try:
                if os.path.islink(p) or not os.path.isfile(p):
                    continue
                value = os.getxattr(p, DOSATTRIB, follow_symlinks=False)
            except OSError:
                continue
            word = value.rstrip(b"\x00")
            if word.startswith(b"0x") and int(word[2:] or b"0", 16) & 0x04:
                found.append(p)
    return found


def dos_value(ns):
    """The DOS time value tvx orders stamps by: local date and time in 2-second steps."""
    t = time.localtime(ns // 1_000_000_000)
    return ((t.tm_year - 1980) << 25 | t.tm_mon << 21 | t.tm_mday << 16 |
            t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec // 2)


def lying(source, target):
    """Why target lies about source, or None: absent, older, or the same content is fine."""
    try:
        t = os.lstat(target)
    except FileNotFoundError:
        return None
    if not os.path.isfile(target) or os.path.islink(target):
        return f"{target} is not a regular file"
    s = os.stat(source)
    if dos_value(t.st_mtime_ns) < dos_value(s.st_mtime_ns):
        return None
    with open(source, "rb") as a, open(target, "rb") as b:
        if a.read() != b.read():
            return f"{target} looks current but differs from its source"
    return None


def build(base, dirs, per_dir, older_share, rng):
    """C:\\DOCS\\Dkk with per_dir files each, A:\\ARC with older copies of some, and outside the
    drives the same names holding the sentinel. Returns the racer's pairs and the sources."""
    shutil.rmtree(base, ignore_errors=True)
    c, a, out = f"{base}/c", f"{base}/a", f"{base}/outside"
    for d in (f"{c}/DOCS", f"{a}/ARC", f"{out}/SRC", f"{out}/TGT"):
        os.makedirs(d)
    pairs = []
    sources = {}
    for k in range(dirs):
        d = f"{c}/DOCS/D{k:02d}"
        os.makedirs(d)
        os.symlink(f"{out}/SRC", f"{c}/DOCS/L{k:02d}")
        pairs.append((d, f"{c}/DOCS/L{k:02d}"))
        for n in range(per_dir):
            name = f"{k:02d}{n:03d}.DAT"
            src = f"{d}/{name}"
            with open(src, "wb") as f:
                f.write(f"source {name} ".encode() * rng.randint(1, 40))
            os.utime(src, ns=(NEWER + k * 10**9, NEWER + k * 10**9 + n))
            sources[name] = src
            for side in ("SRC", "TGT"):
                p = f"{out}/{side}/{name}"
                with open(p, "wb") as f:
                    f.write(SENTINEL + b" " + name.encode())
                # Attributes no file in the drives has: read into a drive, they show there.
                try:
                    os.setxattr(p, DOSATTRIB, SENTINEL_ATTRIB)
                except OSError:
                    pass
                os.utime(p, ns=(OLD - 10**9, OLD - 10**9))
            if rng.random() < older_share:
                t = f"{a}/ARC/{name}"
                with open(t, "wb") as f:
                    f.write(b"older copy")
                os.utime(t, ns=(OLD, OLD))
            if n % 10 == 0:
                # This file, and its target, swap with a link out and with a FIFO.
                os.symlink(f"{out}/SRC/{name}", f"{d}/L{n:03d}")
                os.mkfifo(f"{d}/P{n:03d}")
                pairs += [(src, f"{d}/L{n:03d}"), (src, f"{d}/P{n:03d}")]
                t = f"{a}/ARC/{name}"
                if not os.path.exists(t):
                    with open(t, "wb") as f:
                        f.write(b"older copy")
                    os.utime(t, ns=(OLD, OLD))
                os.symlink(f"{out}/TGT/{name}", f"{a}/ARC/L{k:02d}{n:03d}")
                os.mkfifo(f"{a}/ARC/P{k:02d}{n:03d}")
                pairs += [(t, f"{a}/ARC/L{k:02d}{n:03d}"), (t, f"{a}/ARC/P{k:02d}{n:03d}")]
    os.symlink(f"{out}/TGT", f"{a}/LINK")
    pairs.append((f"{a}/ARC", f"{a}/LINK"))
    return pairs, sources


def run(tvx, base, args, timeout):
    env = dict(os.environ, TVX_DRIVES=f"C={base}/c;A={base}/a")
    try:
        r = subprocess.run([tvx] + args, cwd=f"{base}/c/DOCS", env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=timeout)
        return r.returncode, r.stdout, r.stderr
    except subprocess.TimeoutExpired as e:
        return None, e.stdout or b"", e.stderr or b""


def race_round(tvx, base, rng, dirs, per_dir, older_share, timeout=20):
    """One round; returns (problems, swaps)."""
    pairs, sources = build(base, dirs, per_dir, older_share, rng)
    outside = snapshot(f"{base}/outside")
    args = ["*.*", "A:\\ARC", "/GS"] + (["/A"] if rng.random() < 0.5 else [])
    problems = []
    proc = start_racer(pairs, base)
    time.sleep(0.05)  # the racer under way before tvx starts
    try:
        code, out, err = run(tvx, base, args, timeout)
    finally:
        swaps = stop_racer(proc)
    if code is None:
        problems.append(f"tvx hung (killed after {timeout} s)")
    elif not 1 <= code <= 3:
        problems.append(f"exit status {code}: {err.decode(errors='replace')[-300:]}")
    if snapshot(f"{base}/outside") != outside:
        problems.append("a file outside the drives was created or changed")
    brought = holding_sentinel(f"{base}/a") + holding_sentinel(f"{base}/c")
    if brought:
        problems.append(f"outside data read into a drive: {brought[:3]}")
    carried = holding_sentinel_attrib(f"{base}/a")
    if carried:
        problems.append(f"an outside file's attributes read into a drive: {carried[:3]}")
    if b"Target is read only" in out:
        problems.append("an outside file's read-only bit taken for a target's")
    for name, src in sources.items():
        why = lying(src, f"{base}/a/ARC/{name}")
        if why:
            problems.append(why)
            break
    # With the racer gone, a clean rerun converges and a third finds everything current.
    for _ in range(2):
        code, out, err = run(tvx, base, ["*.*", "A:\\ARC", "/GS"], timeout)
    if code != 1 or b"\n0 file(s) copied" not in out:
        problems.append(f"third run exit {code}, not everything current")
    for name, src in sources.items():
        t = f"{base}/a/ARC/{name}"
        if not os.path.isfile(t) or os.path.islink(t) or \
                open(src, "rb").read() != open(t, "rb").read() or \
                os.stat(src).st_mtime_ns != os.stat(t).st_mtime_ns:
            problems.append(f"after the reruns {name} is not a true copy")
            break
    return problems, swaps


GETXATTR_CALLS = ("191", "192")            # x86_64 getxattr, lgetxattr


def in_held_call(tracer, timeout):
    """True once a thread of the tracer's child sits in getxattr or lgetxattr (held there)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{tracer}/task/{tracer}/children") as f:
                children = f.read().split()
            for child in children:
                for task in os.listdir(f"/proc/{child}/task"):
                    with open(f"/proc/{child}/task/{task}/syscall") as f:
                        if f.read().split()[0] in GETXATTR_CALLS:
                            return True
        except (OSError, IndexError):
            pass
        time.sleep(0.002)
    return False


def held_round(tvx, base):
    """The older copy exchanged for a link out of the drives while tvx is held in a call on it
    by name: strace holds every getxattr or lgetxattr made by the older copy's path for a second
    (with none made, nothing is held). Problems, or None when strace cannot do it here."""
    strace = shutil.which("strace")
    if strace is None:
        return None
    shutil.rmtree(base, ignore_errors=True)
    c, arc, out = f"{base}/c", f"{base}/a/ARC", f"{base}/outside"
    for d in (c, arc, out):
        os.makedirs(d)
    with open(f"{c}/F.DAT", "wb") as f:
        f.write(b"source")
    os.utime(f"{c}/F.DAT", ns=(NEWER, NEWER))
    with open(f"{arc}/F.DAT", "wb") as f:
        f.write(b"older copy")
    os.utime(f"{arc}/F.DAT", ns=(OLD, OLD))
    with open(f"{out}/F.DAT", "wb") as f:
        f.write(SENTINEL)
    os.setxattr(f"{out}/F.DAT", DOSATTRIB, SENTINEL_ATTRIB)
    os.chmod(f"{out}/F.DAT", 0o600)
    os.symlink(f"{out}/F.DAT", f"{arc}/LF.DAT")
    outside = snapshot(out)
    env = dict(os.environ, TVX_DRIVES=f"C={c};A={base}/a")
    # The second call by that name is held: the first is the decision's own look at the older
    # copy, the second the new copy taking its attributes over.
    cmd = [strace, "-f", "-qq", "-o", "/dev/null", "-P", f"{arc}/F.DAT",
           "-e", "trace=getxattr,lgetxattr",
           "-e", "inject=getxattr,lgetxattr:delay_enter=2000000:when=2", tvx, "F.DAT",
           "A:\\ARC"]
    proc = subprocess.Popen(cmd, cwd=c, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if in_held_call(proc.pid, timeout=5):
        exchange(f"{arc}/F.DAT", f"{arc}/LF.DAT")
    try:
        stdout = proc.communicate(timeout=30)[0]
    except subprocess.TimeoutExpired:
        proc.kill()
        return ["tvx hung under the held call"]
    problems = []
    if snapshot(out) != outside:
        problems.append("held call: the outside file was changed")
    carried = holding_sentinel_attrib(f"{base}/a")
    if carried:
        problems.append(f"held call: the outside file's attributes read into the drive: {carried}")
    if b"Target is read only" in stdout:
        problems.append("held call: the outside file's read-only bit taken for the older copy's")
    return problems

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tvx")
    ap.add_argument("--racer")
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--seed", type=int, default=None)
    opts = ap.parse_args()
    if opts.racer:
        return racer(opts.racer)
    seed = opts.seed if opts.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    base = tempfile.mkdtemp(prefix="tvx-races-")
    failures = []
    total_swaps = 0
    try:
        for i in range(opts.rounds):
            problems, swaps = race_round(opts.tvx, f"{base}/w", rng, dirs=20, per_dir=100,
                                         older_share=0.5 if i % 2 else 0.0)
            total_swaps += swaps
            failures += [f"round {i}: {p}" for p in problems]
        held = held_round(opts.tvx, f"{base}/held")
        if held is None:
            print("held call: strace not found, skipped")
        failures += held or []
    finally:
        shutil.rmtree(base, ignore_errors=True)
    for f in failures:
        print("FAIL " + f)
    print(f"seed {seed}: {opts.rounds} rounds of 2,000 files, {total_swaps} swaps, "
          f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
