#!/usr/bin/env python3
"""Fault campaign: runs the real tvx many times over a real tree into a small target filesystem,
each run with one fault at a random moment, then a clean rerun, and checks that no target is
left that lies.

Right after the faulty run (made with /A) every target must be absent, older than its source
(the next run copies it) or a true copy, every source whose archive bit went must have a true
copy, every "Copied" line must stand for a true copy (SIGKILL may lose
copies not yet made durable; a filesystem that failed may lose those it names on the error
stream), and nothing outside the drives may be touched. The ext4 faults are checked after
the filesystem was unmounted and mounted again, so only what reached the disk counts. After the clean rerun every target
must be byte-identical to its source with the source's modification time (where the disk
is big enough), and a third run must find everything current.
"""
import argparse
import ctypes
import errno
import fcntl
import os
import pty
import random
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import races  # noqa: E402  (the racer and the checks it shares)

SIGNALS = ("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGUSR1", "SIGUSR2", "SIGALRM",
           "SIGVTALRM", "SIGPROF", "SIGXCPU", "SIGIO", "SIGPWR", "SIGKILL")
KINDS = ("disk_full", "vanish", "unreadable") + SIGNALS + (
    "SIGPIPE",     # standard output closed part way: the backup must still be whole
    "fsize",       # RLIMIT_FSIZE: files over it fail on their own line, nothing partial stays
    "umask",       # umask 0222 and a disk that fills: tvx's own copies must stay replaceable
    "racer",       # directories and files swapped for links out of the drives and FIFOs
    "read_only",   # the target's ext4 forced read-only by an error, its journal aborted
    "shutdown",    # the target's ext4 shut down unflushed: EIO from then on, as at a power cut
)
EXT4_KINDS = ("read_only", "shutdown")
CAPACITY_LIMITED = ("disk_full", "umask")
OLD_NS = races.OLD


CLONE_NEWNS = 0x00020000


def own_mount_namespace():
    """Mounts in a namespace of our own: a namespace another process makes meanwhile (unshare -m,
    a test beside us under ctest -j) would otherwise get a copy of our ext4, our unmount would
    not reach that copy, and the aborted filesystem would live on under the image we repair.
    Returns the reason it cannot be had, or None."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        return "unshare(CLONE_NEWNS): " + os.strerror(ctypes.get_errno())
    # The new namespace keeps the old one's propagation: with / shared, mounts would still leak.
    r = subprocess.run(["mount", "--make-rprivate", "/"], capture_output=True, text=True)
    if r.returncode != 0:
        return "mount --make-rprivate /: " + r.stderr.strip()
    return None


def loop_devices_of(image):
    r = subprocess.run(["losetup", "-j", image], capture_output=True, text=True)
    return [line.split(":", 1)[0] for line in r.stdout.splitlines() if line.strip()]


def mount_options(path):
    return subprocess.run(["findmnt", "-no", "OPTIONS", "--mountpoint", path], capture_output=True,
                          text=True).stdout.strip().split(",")


def mount_tmpfs(path, size):
    return subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", path],
                          capture_output=True).returncode == 0


def umount(path):
    subprocess.run(["umount", "-l", path], capture_output=True)


class Ext4:
    """A loop-mounted ext4 that remounts itself read-only on an error."""

    def __init__(self, image, mountpoint):
        self.image, self.mountpoint = image, mountpoint

    def make(self, size):
        if os.path.exists(self.image):
            os.unlink(self.image)  # a loop device still going away keeps the old one
        with open(self.image, "wb") as f:
            f.truncate(size)
        return subprocess.run(["mkfs.ext4", "-q", "-F", "-E", "nodiscard", self.image],
                              capture_output=True).returncode == 0 and self.mount()

    def mount(self):
        return subprocess.run(["mount", "-o", "loop,errors=remount-ro", self.image,
                               self.mountpoint], capture_output=True).returncode == 0

    def trigger_error(self):
        dev = subprocess.run(["findmnt", "-no", "SOURCE", self.mountpoint], capture_output=True,
                             text=True).stdout.strip()
        with open(f"/sys/fs/ext4/{os.path.basename(dev)}/trigger_fs_error", "w") as f:
            f.write("campaign")

    def shut_down(self):
        """EXT4_IOC_SHUTDOWN without a log flush: what the journal has not committed is lost."""
        fd = os.open(self.mountpoint, os.O_RDONLY)
        try:
            fcntl.ioctl(fd, 0x8004587D, (2).to_bytes(4, "little"))
        finally:
            os.close(fd)

    def remount_after_error(self):
        """Unmount (what was not committed is gone), repair, mount again. The verdict reads the
        target only through the repaired mount: an unmount refused while something still holds
        a file there is tried again, and the new mount must read before it counts. Returns the
        reason the target cannot be judged, or None.

        The filesystem must really be gone before the repair: while its loop device stays
        attached (a copy of the mount somewhere still holds it), e2fsck would repair the image
        under a live filesystem, and mount -o loop would hand the same aborted superblock back."""
        for _ in range(100):
            subprocess.run(["umount", self.mountpoint], capture_output=True)
            if not os.path.ismount(self.mountpoint):
                break
            time.sleep(0.1)
        else:
            return "the target could not be unmounted"
        for _ in range(100):
            if not loop_devices_of(self.image):
                break
            time.sleep(0.1)
        else:
            return "the loop device still holds the image after the unmount"
        subprocess.run(["e2fsck", "-fy", self.image], capture_output=True)
        if not self.mount():
            return "the repaired image does not mount"
        options = mount_options(self.mountpoint)
        if any(o in options for o in ("ro", "emergency_ro", "shutdown")):
            return "the remount came back read-only (" + ",".join(options) + ")"
        try:
            for name in os.listdir(self.mountpoint):
                os.lstat(os.path.join(self.mountpoint, name))
        except OSError as e:
            return f"the repaired target cannot be read ({e.strerror})"
        return None


def ext4_works(base):
    fs = Ext4(os.path.join(base, "probe.img"), os.path.join(base, "probe"))
    os.makedirs(fs.mountpoint)
    ok = fs.make(8 << 20)
    if ok:
        dev = subprocess.run(["findmnt", "-no", "SOURCE", fs.mountpoint], capture_output=True,
                             text=True).stdout.strip()
        ok = os.path.exists(f"/sys/fs/ext4/{os.path.basename(dev)}/trigger_fs_error")
        subprocess.run(["umount", fs.mountpoint], capture_output=True)
    shutil.rmtree(fs.mountpoint, ignore_errors=True)
    os.unlink(fs.image)
    return ok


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
            os.setxattr(os.path.join(root, name), "user.DOSATTRIB", b"0x20")  # archive set
            files.append(name)
    return files


def archive_cleared(path):
    """True when the source's archive bit was cleared (the faulty runs use /A)."""
    try:
        value = os.getxattr(path, "user.DOSATTRIB", follow_symlinks=False).rstrip(b"\0")
    except OSError:
        return False
    return value.startswith(b"0x") and not int(value, 16) & 0x20


def older_copies(dst, files, rng):
    """Older copies of about a third of the files: the runs replace them. A small target may be
    full before they are all made; then the disk starts full."""
    for name in files:
        if rng.random() < 1 / 3:
            t = os.path.join(dst, os.path.basename(name))
            try:
                with open(t, "wb") as f:
                    f.write(b"older copy " * rng.randint(0, 50))
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                if os.path.exists(t):
                    os.utime(t, ns=(OLD_NS, OLD_NS))
                return
            os.utime(t, ns=(OLD_NS, OLD_NS))


def outside_world(base, src, dst, files, racing):
    """Outside the drives: every name again, holding the sentinel. For the racer, the links out
    and the FIFOs it exchanges with directories and files of both drives."""
    out = os.path.join(base, "outside")
    shutil.rmtree(out, ignore_errors=True)
    for side in ("SRC", "TGT"):
        os.makedirs(os.path.join(out, side))
        for name in files:
            p = os.path.join(out, side, os.path.basename(name))
            with open(p, "wb") as f:
                f.write(races.SENTINEL + b" " + name.encode())
            os.utime(p, ns=(OLD_NS - 10**9, OLD_NS - 10**9))
    pairs = []
    if racing:
        for d in ("SUB1", "SUB2", "SUB1/DEEP"):
            link = os.path.join(src, d + "_L")
            os.symlink(os.path.join(out, "SRC"), link)
            pairs.append((os.path.join(src, d), link))
        for i, name in enumerate(files):
            s = os.path.join(src, name)
            os.symlink(os.path.join(out, "SRC", os.path.basename(name)), f"{s}_L")
            pairs.append((s, f"{s}_L"))
            t = os.path.join(dst, os.path.basename(name))
            if os.path.exists(t):
                os.symlink(os.path.join(out, "TGT", os.path.basename(name)), f"{t}_L")
                os.mkfifo(f"{t}_P")
                pairs += [(t, f"{t}_L"), (t, f"{t}_P")]
    return out, pairs


def default_signals():
    # A shell that ran us in the background ignores SIGINT, and tvx keeps an inherited ignore.
    for sig in range(1, signal.NSIG):
        if sig not in (signal.SIGKILL, signal.SIGSTOP):
            try:
                signal.signal(sig, signal.SIG_DFL)
            except (OSError, ValueError):
                pass
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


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


def report_names(out, message):
    """Base names of the report lines that end with message."""
    names = []
    for line in out.replace(b"\r\n", b"\n").split(b"\n"):
        line = line.decode(errors="replace")
        if line.endswith("   " + message):
            names.append(line[:-len(message)].strip().rsplit("\\", 1)[-1])
    return names


class Committer(threading.Thread):
    """Something else on the target fsyncs a small file every few milliseconds, so the journal
    commits tvx's names and stamps while it runs, as a long backup's commits would."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path, self.stop = path, threading.Event()

    def run(self):
        try:
            fd = os.open(self.path, os.O_WRONLY | os.O_CREAT, 0o644)
        except OSError:
            return
        n = 0
        while not self.stop.wait(0.003):
            try:
                os.pwrite(fd, str(n).encode(), 0)
                os.fsync(fd)
            except OSError:
                break
            n += 1
        os.close(fd)


def run_tvx(tvx, env, cwd, args, fault, rng, src, files, window, ext4=None, fsize=None,
            timeout=60):
    """One run of tvx with a fault; returns (status, hit, seconds, stdout, stderr)."""
    def preexec():
        default_signals()
        if fault == "umask":
            os.umask(0o222)
        if fsize is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))

    if fault == "SIGPIPE":
        master, slave = os.pipe()
    else:
        master, slave = pty.openpty()  # stdout on a terminal: every line is written as made
    proc = subprocess.Popen([tvx] + args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=slave, stderr=subprocess.PIPE, preexec_fn=preexec)
    os.close(slave)
    err_chunks = []
    err_reader = threading.Thread(target=lambda: err_chunks.append(proc.stderr.read()),
                                  daemon=True)
    err_reader.start()
    injected = fault in ("disk_full", "umask", "fsize", "racer")
    hit = injected
    deadline = time.monotonic() + timeout
    started = time.monotonic()
    signal_at = started + rng.uniform(0.0, window)
    victim_after = rng.randint(1, max(1, len(files) - 1))  # report lines before the file goes
    pipe_keep = rng.choice([0, rng.randint(1, 300)])  # bytes read before the pipe is closed
    out = b""
    while proc.poll() is None and time.monotonic() < deadline:
        wait = 0.005
        if not injected and (fault.startswith("SIG") or fault in EXT4_KINDS):
            wait = max(0.0, min(wait, signal_at - time.monotonic()))
        ready = []
        if master is not None:
            ready, _, _ = select.select([master], [], [], wait)
        else:
            time.sleep(wait)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                chunk = b""
            out += chunk
        if injected:
            continue
        if fault == "SIGPIPE" and len(out) >= pipe_keep:
            os.close(master)  # as `| head` does once it has its lines
            master = None
            injected = hit = True
        elif fault.startswith("SIG") and fault != "SIGPIPE" and time.monotonic() >= signal_at:
            proc.send_signal(getattr(signal, fault))
            injected = True
            hit = proc.poll() is None
        elif fault in EXT4_KINDS and time.monotonic() >= signal_at:
            hit = proc.poll() is None  # before: the fault itself may end the run at once
            if fault == "read_only":
                ext4.trigger_error()
            else:
                ext4.shut_down()
            injected = True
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
    hung = proc.poll() is None
    if hung:
        proc.kill()
        proc.wait()
    if master is not None:
        out += drain(master)
        os.close(master)
    err_reader.join(5)
    err = b"".join(c for c in err_chunks if c)
    return (None if hung else proc.returncode), hit, time.monotonic() - started, out, err


def check_fault_run(fault, src, dst, files, out, err):
    """Violations right after the faulty run, before any rerun."""
    bad = []
    for name in files:
        s = os.path.join(src, name)
        if not os.path.isfile(s) or os.path.islink(s):
            continue
        t = os.path.join(dst, os.path.basename(name))
        why = races.lying(s, t)
        if why:
            bad.append(why.replace(dst, "A:"))
        # /A: a source loses its archive bit only once its copy is safe, whatever the fault.
        if archive_cleared(s) and not (true_copy(s, t) or fault == "racer" and any(
                true_copy(s, t + end) for end in ("_L", "_P"))):
            bad.append(f"{name}: archive bit cleared, but no true copy")
    by_name = {os.path.basename(f): f for f in files}
    for name in report_names(out, "Copied"):
        if name not in by_name:
            continue
        s, t = os.path.join(src, by_name[name]), os.path.join(dst, name)
        if not os.path.isfile(s) or os.path.islink(s):
            continue
        if fault == "SIGKILL":
            continue  # killed before its batch was named: absent or the older copy, both true
        if fault in EXT4_KINDS and name.encode() in err:
            continue  # the error stream says this one did not make it
        if fault == "racer" and any(true_copy(s, t + end) for end in ("_L", "_P")):
            continue  # named while the racer had the name exchanged: its put-back moved it
        if not true_copy(s, t):
            state = "absent" if not os.path.lexists(t) else "not a true copy"
            bad.append(f"{name}: reported Copied, named on no error line, but {state}")
    return bad


def true_copy(s, t):
    if not os.path.isfile(t) or os.path.islink(t):
        return False
    with open(s, "rb") as a, open(t, "rb") as b:
        if a.read() != b.read():
            return False
    return os.stat(s).st_mtime_ns == os.stat(t).st_mtime_ns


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
        if capacity_limited:
            why = races.lying(s, t)  # what did not fit is absent or an older copy
            if why:
                bad.append(why.replace(dst, "A:"))
            continue
        if not os.path.exists(t):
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
    ap.add_argument("--kinds", default=",".join(KINDS), help="comma-separated fault kinds")
    opts = ap.parse_args()
    seed = opts.seed if opts.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    kinds = [k for k in opts.kinds.split(",") if k]
    unknown = [k for k in kinds if k not in KINDS]
    if unknown:
        print(f"unknown fault kinds: {', '.join(unknown)}")
        return 2

    base = tempfile.mkdtemp(prefix="tvx-faults-")
    src = os.path.join(base, "src")
    dst = os.path.join(base, "dst")
    os.makedirs(dst)
    if os.geteuid() != 0:
        print("SKIP: mounting needs root")
        shutil.rmtree(base, ignore_errors=True)
        return 77
    why = own_mount_namespace()
    if why:
        print(f"SKIP: no mount namespace of our own ({why})")
        shutil.rmtree(base, ignore_errors=True)
        return 77
    if not mount_tmpfs(dst, "8m"):
        print("SKIP: cannot mount a tmpfs here")
        shutil.rmtree(base, ignore_errors=True)
        return 77
    umount(dst)
    skipped = []
    if any(k in kinds for k in EXT4_KINDS) and not ext4_works(base):
        kinds = [k for k in kinds if k not in EXT4_KINDS]
        skipped.append(", ".join(EXT4_KINDS) + " (no loop-mounted ext4 with trigger_fs_error)")

    counts = {k: 0 for k in kinds}
    window = 0.012
    landed = {k: 0 for k in kinds}  # runs the fault cut short or made fail
    bad_runs = {k: 0 for k in kinds}  # runs with at least one violation
    unchecked = {k: [] for k in kinds}  # runs whose target could not be judged, and why
    targets = 0
    violations = []
    first_bad = []  # what tvx printed in the first run with a violation
    try:
        for run in range(opts.runs):
            fault = kinds[run % len(kinds)]
            counts[fault] += 1
            before = len(violations)
            files = make_tree(src, rng)
            total = sum(os.path.getsize(os.path.join(src, f)) for f in files)
            if fault in CAPACITY_LIMITED:
                size = max(4096, rng.randint(total // 8, total))
                size = (size + 4095) // 4096 * 4096
            else:
                size = total * 2 + (1 << 20)
            ext4 = None
            if fault in EXT4_KINDS:
                ext4 = Ext4(os.path.join(base, "target.img"), dst)
                if not ext4.make(max(size + (8 << 20), 16 << 20)):
                    raise RuntimeError("ext4 mount failed")
            elif not mount_tmpfs(dst, str(size)):
                raise RuntimeError("tmpfs mount failed")
            committer = None
            try:
                if fault in CAPACITY_LIMITED:
                    # Let the disk fill at a random byte, not at a page boundary.
                    with open(os.path.join(dst, "FILLER.BIN"), "wb") as f:
                        f.write(b"\0" * rng.randint(0, 4095))
                older_copies(dst, files, rng)
                out_dir, pairs = outside_world(base, src, dst, files, fault == "racer")
                outside = races.snapshot(out_dir)
                env = dict(os.environ, TVX_DRIVES=f"C={src};A={dst}")
                fsize = None
                if fault == "fsize":
                    fsize = rng.randint(65536, 1_500_000)
                racer = races.start_racer(pairs, base) if fault == "racer" else None
                if fault in EXT4_KINDS:
                    committer = Committer(os.path.join(dst, "COMMIT.TMP"))
                    committer.start()
                try:
                    code, hit, took, out, err = run_tvx(opts.tvx, env, src,
                                                        ["*.*", "A:", "/GS", "/A"],
                                                        fault, rng, src, files, window,
                                                        ext4=ext4, fsize=fsize)
                finally:
                    if racer:
                        races.stop_racer(racer)
                    if committer:
                        committer.stop.set()
                        committer.join(5)
                if fault in ("vanish", "unreadable"):
                    # Signals land anywhere within a whole run's time, start-up included.
                    window = max(window * 0.9, took)
                landed[fault] += hit
                tag = f"run {run} ({fault})"
                if code is None:
                    violations.append(f"{tag}: tvx hung")
                elif fault.startswith("SIG") and fault != "SIGPIPE":
                    # The signal may land before start-up, after the end, or anywhere between.
                    sig = getattr(signal, fault)
                    ok = code in (1, 2, 3, -sig) or (sig == signal.SIGINT and code == 0)
                    if not ok:
                        violations.append(f"{tag}: exit status {code}")
                elif fault != "SIGPIPE" and code not in (1, 2, 3):
                    violations.append(f"{tag}: exit status {code}")
                if fault in EXT4_KINDS:
                    why = ext4.remount_after_error()
                    if why:
                        # The machine, not tvx, kept the target from being read back: such a
                        # run proves nothing either way.
                        unchecked[fault].append(f"{tag}: {why}")
                        continue
                    failed = err.strip() or any(m in out for m in (b"Couldn't", b"Target full",
                                                                   b"Target is read only"))
                    if code == 3 and failed:
                        violations.append(f"{tag}: exit 3 after a failure")
                fresh = check_fault_run(fault, src, dst, files, out, err)
                violations += [f"{tag}: {b}" for b in fresh]
                if fresh and not first_bad:
                    first_bad.append(f"{tag}: exit {code} after {took:.3f} s; tvx said:\n" +
                                     (out + b"\n" + err).decode(errors="replace"))
                if fault == "SIGPIPE":
                    # A dead standard output never stops the backup.
                    checked, bad = check_targets(src, dst, files, False)
                    violations += [f"{tag}, before any rerun: {b}" for b in bad]
                if fault == "fsize":
                    for name in files:
                        s = os.path.join(src, name)
                        t = os.path.join(dst, os.path.basename(name))
                        if os.path.getsize(s) <= fsize and not true_copy(s, t):
                            violations.append(f"{tag}: {name} within the size limit not copied")
                if races.snapshot(out_dir) != outside:
                    violations.append(f"{tag}: a file outside the drives was created or changed")
                brought = races.holding_sentinel(dst) + races.holding_sentinel(src)
                if brought:
                    violations.append(f"{tag}: outside data read into a drive: {brought[:3]}")

                def clean_preexec():
                    if fault == "umask":
                        os.umask(0o222)
                for attempt in range(2):
                    clean = subprocess.run([opts.tvx, "*.*", "A:", "/GS"], cwd=src, env=env,
                                           stdin=subprocess.DEVNULL, capture_output=True,
                                           timeout=60, preexec_fn=clean_preexec)
                    if clean.returncode not in (1, 2, 3):
                        violations.append(f"{tag}: clean rerun exit {clean.returncode}")
                    if fault in CAPACITY_LIMITED:
                        break  # what fits may change from run to run on a full disk
                    if attempt == 1 and b"\n0 file(s) copied" not in clean.stdout:
                        violations.append(f"{tag}: a third run still copied files")
                checked, bad = check_targets(src, dst, files, fault in CAPACITY_LIMITED)
                targets += checked
                violations += [f"{tag}: {b}" for b in bad]
                if fault == "umask":
                    for name in files:
                        s, t = os.path.join(src, name), os.path.join(dst, os.path.basename(name))
                        if os.path.isfile(s) and true_copy(s, t) and \
                                not os.stat(t).st_mode & 0o200:
                            violations.append(f"{tag}: {name}'s copy is read-only")
            finally:
                umount(dst)
                bad_runs[fault] += len(violations) > before
    finally:
        umount(dst)
        shutil.rmtree(base, ignore_errors=True)

    print(f"seed {seed}: {opts.runs} runs, faults " +
          ", ".join(f"{k} {v} ({landed[k]} while it ran)" for k, v in counts.items()) +
          f"; {targets} targets checked; {len(violations)} violations")
    if violations:
        print("  runs with violations: " +
              ", ".join(f"{k} {v}/{counts[k]}" for k, v in bad_runs.items() if v))
    for k, whys in unchecked.items():
        if whys:
            print(f"  could not check {len(whys)} of {counts[k]} {k} runs; the first: {whys[0]}")
    for s in skipped:
        print("  not run: " + s)
    for v in violations[:60]:
        print("  " + v)
    for text in first_bad:
        print(text)
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main())
