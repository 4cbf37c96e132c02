#!/usr/bin/env python3
"""Fault campaign: runs the real tvx many times over a real tree into a small tmpfs, each run with
one fault at a random moment, then a clean rerun, and checks that no target is left that lies.

After the clean rerun every target must be byte-identical to its source and carry the source's
modification time; a file that cannot fit must be absent, never partial.
"""
import argparse
import os
import pty
import random
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

KINDS = ("disk_full", "vanish", "unreadable", "SIGINT", "SIGTERM", "SIGHUP")


def mount_tmpfs(path, size):
    return subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", path],
                          capture_output=True).returncode == 0


def umount(path):
    subprocess.run(["umount", "-l", path], capture_output=True)


def make_tree(root, rng):
    """A few directories with files of mixed sizes, some large enough that a copy takes a while."""
    shutil.rmtree(root, ignore_errors=True)
    files = []
    for d in ("", "SUB1", "SUB1/DEEP", "SUB2"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
        for i in range(rng.randint(2, 6)):
            name = os.path.join(d, f"F{len(files):03d}.DAT")
            size = rng.choice([0, 1, 512, 4096, 65534, 65535, 65536, 200_000, 1_500_000])
            with open(os.path.join(root, name), "wb") as f:
                f.write(rng.randbytes(size))
            # Distinct stamps, all in the past, at odd nanoseconds.
            t = 1_600_000_000_000_000_000 + rng.randint(0, 10**17) + rng.randint(1, 999_999_999)
            os.utime(os.path.join(root, name), ns=(t, t))
            files.append(name)
    return files


def default_signals():
    # A shell that ran us in the background ignores SIGINT, and tvx keeps an inherited ignore.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_DFL)


def drain(fd):
    got = b""
    try:
        while select.select([fd], [], [], 0)[0]:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            got += chunk
    except OSError:
        pass
    return got


def run_tvx(tvx, env, cwd, args, fault, rng, src, files, window, timeout=60):
    """One run of tvx with a fault; returns what happened to it."""
    master, slave = pty.openpty()  # stdout on a terminal: every line is written as it is made
    proc = subprocess.Popen([tvx] + args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=slave, stderr=subprocess.PIPE, preexec_fn=default_signals)
    os.close(slave)
    injected = fault in ("disk_full",)
    hit = fault == "disk_full"
    deadline = time.monotonic() + timeout
    started = time.monotonic()
    signal_at = started + rng.uniform(0.0, window)
    victim_after = rng.randint(1, max(1, len(files) - 1))  # report lines before the file goes
    out = b""
    while proc.poll() is None and time.monotonic() < deadline:
        wait = 0.005
        if not injected and fault.startswith("SIG"):
            wait = max(0.0, min(wait, signal_at - time.monotonic()))
        ready, _, _ = select.select([master], [], [], wait)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                chunk = b""
            out += chunk
        if injected:
            continue
        if fault.startswith("SIG") and time.monotonic() >= signal_at:
            proc.send_signal(getattr(signal, fault))
            injected = True
            hit = proc.poll() is None
        elif fault in ("vanish", "unreadable") and out.count(b"   ") >= victim_after:
            # Freeze the run, take away a file it has not reported yet, and let it go on.
            os.kill(proc.pid, signal.SIGSTOP)
            time.sleep(0.001)
            out += drain(master)  # what it printed before it stopped
            paths = [l.split()[0].decode(errors="replace")
                     for l in out.split(b"\n") if b"   " in l]
            reported = {p.rsplit("\\", 1)[-1] for p in paths}
            later = [f for f in files if os.path.basename(f) not in reported]
            # Best of all a file of the directory being searched now: listed, not yet copied.
            here = paths[-1][3:].rsplit("\\", 1)[0] if paths and "\\" in paths[-1][3:] else ""
            listed = [f for f in later if os.path.dirname(f) == here]
            later = listed or later
            if later:
                victim = os.path.join(src, rng.choice(later))
                if os.path.lexists(victim):
                    hit = True
                    os.unlink(victim)
                    if fault == "unreadable":
                        # As root no mode makes a file unreadable; a dangling link cannot be opened.
                        os.symlink("/nonexistent/tvx-fault", victim)
            os.kill(proc.pid, signal.SIGCONT)
            injected = True
    if proc.poll() is None:
        proc.kill()
        proc.wait()
        raise RuntimeError(f"tvx hung under fault {fault}")
    out += drain(master)
    os.close(master)
    proc.stderr.read()
    return proc.returncode, hit, time.monotonic() - started


def check_targets(src, dst, files, capacity_limited):
    """Violations after the clean rerun."""
    bad = []
    checked = 0
    for name in files:
        s = os.path.join(src, name)
        t = os.path.join(dst, os.path.basename(name))
        if not os.path.isfile(s) or os.path.islink(s):
            continue  # taken away by the fault: nothing to compare
        checked += 1
        if not os.path.exists(t):
            if capacity_limited:
                continue  # did not fit
            bad.append(f"{name}: no copy")
            continue
        with open(s, "rb") as a, open(t, "rb") as b:
            if a.read() != b.read():
                bad.append(f"{name}: copy differs from its source")
                continue
        if os.stat(s).st_mtime_ns != os.stat(t).st_mtime_ns:
            bad.append(f"{name}: copy has another time than its source")
    return checked, bad


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tvx", required=True)
    ap.add_argument("--runs", type=int, default=300)
    ap.add_argument("--seed", type=int, default=None)
    opts = ap.parse_args()
    seed = opts.seed if opts.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)

    base = tempfile.mkdtemp(prefix="tvx-faults-")
    src = os.path.join(base, "src")
    dst = os.path.join(base, "dst")
    os.makedirs(dst)
    if os.geteuid() != 0 or not mount_tmpfs(dst, "8m"):
        print("SKIP: cannot mount a tmpfs here (needs root)")
        shutil.rmtree(base, ignore_errors=True)
        return 77
    umount(dst)

    counts = {k: 0 for k in KINDS}
    window = 0.012
    landed = {k: 0 for k in KINDS}  # runs the fault cut short or made fail
    targets = 0
    violations = []
    try:
        for run in range(opts.runs):
            fault = KINDS[run % len(KINDS)]
            counts[fault] += 1
            files = make_tree(src, rng)
            total = sum(os.path.getsize(os.path.join(src, f)) for f in files)
            if fault == "disk_full":
                size = max(4096, rng.randint(total // 8, total))
                size = (size + 4095) // 4096 * 4096
            else:
                size = total * 2 + (1 << 20)
            if not mount_tmpfs(dst, str(size)):
                raise RuntimeError("tmpfs mount failed")
            try:
                if fault == "disk_full":
                    # Let the disk fill at a random byte, not at a page boundary.
                    with open(os.path.join(dst, "FILLER.BIN"), "wb") as f:
                        f.write(b"\0" * rng.randint(0, 4095))
                env = dict(os.environ, TVX_DRIVES=f"C={src};A={dst}")
                code, hit, took = run_tvx(opts.tvx, env, src, ["*.*", "A:", "/GS"], fault, rng,
                                          src, files, window)
                if fault in ("vanish", "unreadable"):
                    # Signals land anywhere within a whole run's time, start-up included.
                    window = max(window * 0.9, took)
                landed[fault] += hit
                if fault.startswith("SIG"):
                    # The signal may land before start-up, after the end, or anywhere between.
                    ok = code in (0, 1, 2, 3, -signal.SIGTERM, -signal.SIGHUP, -signal.SIGINT)
                else:
                    ok = code in (1, 2, 3)
                if not ok:
                    violations.append(f"run {run} ({fault}): exit status {code}")
                clean = subprocess.run([opts.tvx, "*.*", "A:", "/GS"], cwd=src, env=env,
                                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                if clean.returncode not in (1, 2, 3):
                    violations.append(f"run {run} ({fault}): clean rerun exit {clean.returncode}")
                checked, bad = check_targets(src, dst, files, fault == "disk_full")
                targets += checked
                violations += [f"run {run} ({fault}): {b}" for b in bad]
            finally:
                umount(dst)
    finally:
        shutil.rmtree(base, ignore_errors=True)

    print(f"seed {seed}: {opts.runs} runs, faults " +
          ", ".join(f"{k} {v} ({landed[k]} while it ran)" for k, v in counts.items()) +
          f"; {targets} targets checked; {len(violations)} violations")
    for v in violations[:50]:
        print("  " + v)
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main())
