/*
 * Starts the program under test as a real child process, on pipes or on a pseudo-terminal, and
 * collects what it writes and how it ends. The exec strings are built before fork, so the child
 * does little more than rewire descriptors and exec. Both runners work against a fixed deadline
 * and remember when the child has been reaped, since its pid may then be reused. Around them stand
 * a scratch tree under /tmp, the expected output texts and tools for fault tests: a reader that
 * quits early, a fanotify hold on file calls, a FUSE helper and a check on finished copies.
 */
#include "e2e_support.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace e2e {

namespace {

using steady = std::chrono::steady_clock;

// Clamped at zero because poll() takes a negative timeout as "wait forever". Fractions of a
// millisecond are cut off, so the last 0.9 ms already count as expired.
int ms_left(steady::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// What the child gets: a small fixed environment, so nothing of the test's own leaks in.
std::vector<std::string> child_environment(const run_options &o)
{
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C", "HOME=/"};
    // TZ is the exception: the child must turn file times into local time by the same zone as
    // dos_time_value() does in the test process.
    if (const char *tz = std::getenv("TZ"))
        env.push_back(std::string("TZ=") + tz);
    if (o.drives)
        env.push_back("TVX_DRIVES=" + *o.drives);
    if (o.term)
        env.push_back("TERM=" + *o.term);
    return env;
}

// In the child, after fork: default signal dispositions, nothing blocked, then exec. Only
// async-signal-safe calls past this point.
[[noreturn]] void exec_tvx(const run_options &o, std::vector<char *> &argv,
                           std::vector<char *> &envp)
{
    // exec puts caught signals back to default by itself, but ignored signals stay ignored and the
    // blocked mask is inherited, so both are reset by hand.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT})
        signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The hook runs in the forked child, so it is bound to async-signal-safe calls as well.
    if (o.before_exec != nullptr)
        o.before_exec();
    // _exit leaves out the exit handlers and the stdio buffers inherited from the test, which
    // would otherwise be flushed twice. Code 126 marks a failed chdir, 127 a failed exec.
    if (chdir(o.cwd.c_str()) != 0)
        _exit(126);
    // execve does not search PATH, so the first word, be it the wrapper's or TVX_BINARY, must be a
    // path. A relative one is resolved from o.cwd, the chdir being done already.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

// Owns the strings that argv and envp point into. It must be built before fork, because allocating
// memory in the child is not async-signal-safe, and it must stay alive and unchanged until exec.
struct exec_strings {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<char *> argv;
    std::vector<char *> envp;
    explicit exec_strings(const run_options &o) : env(child_environment(o))
    {
        // The wrapper's words come first: wrapper {"/usr/bin/env"} with args {"/A"} gives
        // /usr/bin/env, TVX_BINARY, /A.
        args = o.wrapper;
        args.push_back(TVX_BINARY);
        args.insert(args.end(), o.args.begin(), o.args.end());
        // Pointers are taken once the vector is complete; a later push_back could reallocate it
        // and move the characters of short strings.
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
    }
};

// read_some() reads until the descriptor says "try again"; on a blocking descriptor it would hang
// there instead.
void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Appends what fd has now; false at end of file (or an error other than "try again").
bool read_some(int fd, std::string &into)
{
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        return false;
    }
}

}  // namespace

// --- Scratch tree ----------------------------------------------------------------------------

void scratch::SetUp()
{
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/tvx-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
    // Resolved so that top holds no symbolic link even where /tmp is one.
    char real[PATH_MAX];
    ASSERT_NE(realpath(pattern, real), nullptr);
    top = real;
}

void scratch::TearDown()
{
    // Newest mount first, so that one nested in another goes before its parent, and all before
    // remove_all, which cannot remove a mount point. MNT_DETACH works even while a file there is
    // still open.
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
        umount2(it->c_str(), MNT_DETACH);
    // With an error code, remove_all reports trouble here instead of throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
}

void scratch::dir(const std::string &rel)
{
    std::filesystem::create_directories(at(rel));
}

// Replaces an existing file. The directory must be there already; dir() makes it along with its
// parents.
void scratch::file(const std::string &rel, const std::string &content)
{
    std::ofstream f(at(rel), std::ios::binary | std::ios::trunc);
    f << content;
    ASSERT_TRUE(f.good()) << rel;
}

// Sets access and modification time alike. Call it after file(), since writing sets the
// modification time anew.
void scratch::stamp(const std::string &rel, long long sec, long nsec)
{
    struct timespec times[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, at(rel).c_str(), times, 0), 0) << rel;
}

void scratch::dosattrib(const std::string &rel, const std::string &text)
{
    // The stored value ends in a NUL that counts towards its size; getfattr_dosattrib() takes one
    // off again.
    std::string value = text;
    value.push_back('\0');
    ASSERT_EQ(setxattr(at(rel).c_str(), "user.DOSATTRIB", value.data(), value.size(), 0), 0)
        << rel << ": " << std::strerror(errno);
}

bool scratch::mount_tmpfs(const std::string &rel, const std::string &size, std::string &why)
{
    dir(rel);
    std::string options = "size=" + size;
    if (::mount("tmpfs", at(rel).c_str(), "tmpfs", 0, options.c_str()) != 0) {
        why = "cannot mount a tmpfs on " + at(rel) + ": " + std::strerror(errno);
        return false;
    }
    // Recorded after the mount has succeeded, so TearDown unmounts nothing that was never mounted.
    mounts.push_back(at(rel));
    return true;
}

// Changes the size limit of a tmpfs in place: its files stay, and the entry in mounts still covers
// it. On failure why holds the reason.
bool scratch::remount_tmpfs(const std::string &rel, const std::string &size, std::string &why)
{
    std::string options = "size=" + size;
    if (::mount("tmpfs", at(rel).c_str(), "tmpfs", MS_REMOUNT, options.c_str()) != 0) {
        why = std::string("cannot remount: ") + std::strerror(errno);
        return false;
    }
    return true;
}

std::string scratch::drives(std::string table) const
{
    // Each search starts again from the front, so the loop relies on top not containing "{T}"
    // itself. With top "/tmp/x", "{T}/c" becomes "/tmp/x/c".
    for (std::size_t p; (p = table.find("{T}")) != std::string::npos;)
        table.replace(p, 3, top);
    return table;
}

run_result scratch::tvx_in(const std::string &table, const std::string &cwd,
                           std::vector<std::string> args) const
{
    run_options o;
    o.args = std::move(args);
    o.drives = drives(table);
    o.cwd = at(cwd);
    return run(o);
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A file that cannot be opened reads as an empty string, just like an empty file; exists() tells
// the two apart.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

struct timespec mtime_of(const std::string &path)
{
    // Zeroed first, so a path that stat() cannot reach yields time 0 instead of garbage.
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mtim;
}

std::optional<std::string> getfattr_dosattrib(const std::string &path)
{
    // The path stands in single quotes for the shell, so it must not contain one.
    std::string command = "getfattr --only-values -n user.DOSATTRIB '" + path + "' 2>/dev/null";
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        return std::nullopt;
    std::string value;
    char buf[256];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        value.append(buf, n);
    // A non-zero exit, be it from a missing attribute or a missing getfattr, gives nullopt, which
    // keeps "no attribute" apart from an attribute with an empty value.
    if (pclose(p) != 0)
        return std::nullopt;
    if (!value.empty() && value.back() == '\0')
        value.pop_back();
    return value;
}

// Sorted, because directory iteration has no defined order. A directory that cannot be opened
// gives an empty list.
std::vector<std::string> list_dir(const std::string &path)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(path, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// --- Expected output -------------------------------------------------------------------------

const char usage_text[] =
    "Usage:  TVX source[...] [target] [/A] [/G[S]] [/Vdrive:label...]\n\n"
    "Source\tFile path to back up (wild cards allowed--repeat if desired)\n"
    "Target\tDestination of backed up files (must be directory or drive; default is\n"
    "\tcurrent directory/drive)\n"
    "/A\tClear archive bit on copied files\n"
    "/G\tBack up files globally from default drive\n"
    "/GS\tBack up files only from current & subordinate directories\n"
    "/V\tCheck volume label(s) before copying\n";

const std::string &banner()
{
    // The program runs once, on the first call; later calls share the stored text.
    static const std::string text = [] {
        run_options o;
        o.drives = "";
        run_result r = run(o);
        return r.out;
    }();
    return text;
}

std::string line(const std::string &path, const std::string &message)
{
    char buf[512];
    // A short path is padded to 40 columns: "A.TXT" gets 35 spaces plus the fixed three. A longer
    // path is not cut but pushes the message to the right. copied_names() undoes this layout.
    std::snprintf(buf, sizeof buf, "%-40s   %s\n", path.c_str(), message.c_str());
    return buf;
}

std::string summary(unsigned copied)
{
    return "\n" + std::to_string(copied) + " file(s) copied\n";
}

// --- Runs on pipes ---------------------------------------------------------------------------

int run_result::code() const
{
    // -1 lies outside the exit codes 0 to 255, so a timeout or a death by signal cannot pass for a
    // code of the program.
    return !timed_out && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_result::signal() const
{
    // After a timeout the recorded SIGKILL is our own, so it is not reported as the child's.
    return !timed_out && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// Once this returns, the child is running or pid_ is not positive; finish() turns the latter into
// an error result.
process::process(const run_options &o)
{
    exec_strings strings(o);
    int out[2], err[2], in[2] = {-1, -1};
    // Close-on-exec keeps the original pipe ends out of this child and of others started
    // meanwhile; a stray write end would hold back end of file. The copies made by dup2 do not
    // carry the flag.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return;
    if (o.stdin_kind == input::text && pipe2(in, O_CLOEXEC) != 0)
        return;
    if (o.stdin_kind == input::text) {
        // Written before the child exists: small texts fit in the pipe at once, and a child that
        // ends early cannot turn the write into a SIGPIPE for the test.
        ssize_t ignored = ::write(in[1], o.stdin_text.data(), o.stdin_text.size());
        (void)ignored;
        // Closed before fork, so the child inherits no write end of its own input and meets end of
        // file right after the text.
        close(in[1]);
    }
    int null_fd = o.stdin_kind == input::dev_null ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Descriptor 0 is then free, and the next file the child opens will get that number.
        if (o.stdin_kind == input::closed)
            close(0);
        else if (o.stdin_kind == input::dev_null)
            dup2(null_fd, 0);
        else
            dup2(in[0], 0);
        exec_tvx(o, strings.argv, strings.envp);
    }
    // While the test held a write end itself, drain() would never see end of file and would run
    // into its deadline.
    close(out[1]);
    close(err[1]);
    if (null_fd >= 0)
        close(null_fd);
    if (o.stdin_kind == input::text)
        close(in[0]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    set_nonblocking(out_fd_);
    set_nonblocking(err_fd_);
}

// Kills and reaps a child nobody waited for, so a test that fails midway leaves neither a running
// process nor a zombie.
process::~process()
{
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0)
        close(out_fd_);
    if (err_fd_ >= 0)
        close(err_fd_);
}

// Reaps the child as a side effect once it has ended and keeps its status for finish().
bool process::running()
{
    if (reaped_ || pid_ <= 0)
        return false;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        result_.status = status;
        return false;
    }
    return true;
}

void process::kill(int sig)
{
    // After reaping, the pid may belong to an unrelated process, hence the check.
    if (pid_ > 0 && !reaped_)
        ::kill(pid_, sig);
}

// Reads both streams until both are at end of file or the deadline passes.
void process::drain(int timeout_ms)
{
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        // poll() skips entries with a negative descriptor, so a finished stream is no longer
        // watched. Both are served in one loop, since a child blocked on a full error pipe would
        // never finish its output.
        struct pollfd fds[2] = {{out_open ? out_fd_ : -1, POLLIN, 0},
                                {err_open ? err_fd_ : -1, POLLIN, 0}};
        int ready = poll(fds, 2, ms_left(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        // 0 means the deadline has passed; a poll error other than EINTR is treated the same way.
        if (ready <= 0) {
            result_.timed_out = true;
            return;
        }
        // Tests for any event, not just POLLIN: a hang-up without data must also lead to a read,
        // which then reports end of file.
        if (out_open && fds[0].revents != 0)
            out_open = read_some(out_fd_, result_.out);
        if (err_open && fds[1].revents != 0)
            err_open = read_some(err_fd_, result_.err);
    }
}

run_result process::finish(int timeout_ms)
{
    if (pid_ <= 0) {
        result_.timed_out = true;
        result_.err = "could not start the child";
        return result_;
    }
    drain(timeout_ms);
    // Without the kill, the waitpid below could wait forever for a child that hangs.
    if (result_.timed_out && !reaped_) {
        ::kill(pid_, SIGKILL);
    }
    if (!reaped_) {
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        result_.status = status;
    }
    return result_;
}

run_result run(const run_options &options)
{
    process p(options);
    return p.finish(options.timeout_ms);
}

// --- Runs on a pseudo-terminal ---------------------------------------------------------------

pty_process::pty_process(const run_options &o)
{
    exec_strings strings(o);
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
        return;
    // openpty has no argument for close-on-exec, so the flag is set afterwards; the child uses its
    // copies on 0, 1 and 2.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    initial_lflag_ = lflag();  // before the child can touch it
    pid_ = fork();
    if (pid_ == 0) {
        // Only a session leader without a terminal can take one with TIOCSCTTY. As the controlling
        // terminal, the slave then delivers Ctrl-C and size changes to the child as signals.
        setsid();
        ioctl(slave_, TIOCSCTTY, 0);
        dup2(slave_, 0);
        dup2(slave_, 1);
        dup2(slave_, 2);
        exec_tvx(o, strings.argv, strings.envp);
    }
    set_nonblocking(master_);
}

pty_process::~pty_process()
{
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0)
        close(master_);
    if (slave_ >= 0)
        close(slave_);
}

void pty_process::read_available(int timeout_ms)
{
    struct pollfd pfd = {master_, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) > 0)
        read_some(master_, raw_);
    // Rebuilt from raw_ each time because the terminal's "\r\n" may be split between two reads:
    // "a\r" and then "\nb" must come out as "a\nb". A "\r" without "\n" after it is kept.
    out_.clear();
    for (std::size_t i = 0; i < raw_.size(); ++i) {
        if (raw_[i] == '\r' && i + 1 < raw_.size() && raw_[i + 1] == '\n')
            continue;
        out_.push_back(raw_[i]);
    }
}

bool pty_process::poll_exit()
{
    if (reaped_)
        return true;
    int status;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        status_ = status;
    }
    return reaped_;
}

// Searches all output since the start, so text that arrived before the call matches at once.
bool pty_process::wait_for_output(const std::string &text, int timeout_ms)
{
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Short slices, because our open slave keeps the master from reporting the child's exit as
        // end of file; poll_exit() has to be asked in between.
        read_available(std::min(ms_left(deadline), 20));
        if (out_.find(text) != std::string::npos)
            return true;
        if (poll_exit()) {
            // The child may have written its last output between the read above and its exit.
            read_available(0);
            return out_.find(text) != std::string::npos;
        }
        if (ms_left(deadline) == 0)
            return false;
    }
}

bool pty_process::wait_for_mode(bool (*pred)(tcflag_t lflag), int timeout_ms)
{
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (pred(lflag()))
            return true;
        // Asked again, since the mode may have changed after the first test and before the exit or
        // the deadline.
        if (ms_left(deadline) == 0 || poll_exit())
            return pred(lflag());
        // Sets the pace of the loop and also empties the terminal, so a child with much to print
        // does not block before it changes the mode.
        read_available(5);
    }
}

void pty_process::send(const std::string &bytes)
{
    // The bytes pass through the line discipline like keystrokes: while ISIG is set, byte 3 raises
    // SIGINT instead of being read.
    ssize_t ignored = ::write(master_, bytes.data(), bytes.size());
    (void)ignored;
}

void pty_process::resize(unsigned short columns)
{
    struct winsize size {};
    size.ws_col = columns;
    size.ws_row = 24;
    // When the size really changes, the kernel sends SIGWINCH to the terminal's foreground process
    // group.
    ioctl(master_, TIOCSWINSZ, &size);
}

tcflag_t pty_process::lflag() const
{
    // Read through our own slave descriptor, so it works before the child starts and after it has
    // ended.
    struct termios mode {};
    tcgetattr(slave_, &mode);
    return mode.c_lflag;
}

void pty_process::kill(int sig)
{
    if (pid_ > 0 && !reaped_)
        ::kill(pid_, sig);
}

bool pty_process::wait_exit(int timeout_ms)
{
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    while (!poll_exit()) {
        if (ms_left(deadline) == 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            reaped_ = true;
            read_available(0);
            return false;
        }
        // Keeps reading while it waits; a child stuck on a full terminal buffer would never exit.
        read_available(std::min(ms_left(deadline), 20));
    }
    // The slave stays open on our side, so what the child wrote last is still in the master.
    read_available(50);
    return true;
}

}  // namespace e2e

namespace e2e {

// --- Faults and their aftermath -------------------------------------------------------------

void child_defaults()
{
    // Covers the signals that exec_tvx() leaves alone. The dispositions of SIGKILL and SIGSTOP
    // cannot be changed.
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            signal(sig, SIG_DFL);
    // Soft and hard limit both zero: a child that crashes on purpose leaves no core file.
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

// Tells how far a copy in progress has got: the size of the largest regular file the process has
// open for writing, or -1 if there is none or the process is gone.
long long largest_open_for_writing(pid_t pid)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    long long largest = -1;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(fds, ec)) {
        const std::string n = e.path().filename().string();
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + n);
        std::string key, value;
        unsigned long flags = 0;
        while (info >> key >> value)
            if (key == "flags:")
                flags = std::stoul(value, nullptr, 8);
        // stat through the /proc link reaches the open file itself, even after its name has been
        // removed.
        struct stat st {};
        if ((flags & O_ACCMODE) == O_RDONLY || stat(e.path().c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        largest = std::max(largest, static_cast<long long>(st.st_size));
    }
    return largest;
}

// Plays "program | head": takes the given number of lines, closes the pipe and waits for the child
// under the same deadline. Its error output is discarded.
run_result run_head(const run_options &o, int lines)
{
    run_result result;
    exec_strings strings(o);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        result.timed_out = true;
        return result;
    }
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(null_fd, 0);
        dup2(out[1], 1);
        dup2(null_fd, 2);
        exec_tvx(o, strings.argv, strings.envp);
    }
    close(out[1]);
    close(null_fd);
    auto deadline = steady::now() + std::chrono::milliseconds(o.timeout_ms);
    int seen = 0;
    char c;
    while (seen < lines && ms_left(deadline) > 0) {
        struct pollfd pfd = {out[0], POLLIN, 0};
        if (poll(&pfd, 1, ms_left(deadline)) <= 0)
            continue;
        // One byte at a time, so nothing beyond the last wanted line is taken from the pipe.
        if (::read(out[0], &c, 1) != 1)
            break;
        result.out.push_back(c);
        seen += c == '\n';
    }
    close(out[0]);  // what head does once it has its lines
    for (;;) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            result.status = status;
            return result;
        }
        if (ms_left(deadline) == 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, &result.status, 0);
            result.timed_out = true;
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Packs local time as DOS does, date above time, so that plain comparison orders two values from
// 1980 to 2107. 2024-03-05 14:30:07 gives date 44<<9|3<<5|5 = 0x5865 and time 14<<11|30<<5|3 =
// 0x73C3, together 0x586573C3. Seconds are halved, so 14:30:06 gives the same value.
unsigned dos_time_value(const struct timespec &t)
{
    struct tm tm {};
    time_t seconds = t.tv_sec;
    localtime_r(&seconds, &tm);
    unsigned date = static_cast<unsigned>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
    unsigned time = static_cast<unsigned>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
    return (date & 0xFFFF) << 16 | time;
}

bool same_content(const std::string &a, const std::string &b)
{
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb)
        return false;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    for (;;) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount() ||
            std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0)
            return false;
        // Both files ended together. A file of 1.5 MiB takes three rounds: 1 MiB, 0.5 MiB and then
        // 0 bytes.
        if (fa.gcount() == 0)
            return true;
    }
}

// Returns a complaint about a target that passes for an up-to-date copy but is not one, or an
// empty string if there is none. A missing target makes no such claim.
std::string lying_copy(const std::string &source, const std::string &target)
{
    struct stat s, t;
    // lstat, so a symbolic link in the target's place is reported below as not a regular file
    // instead of being followed.
    if (lstat(target.c_str(), &t) != 0)
        return "";
    if (stat(source.c_str(), &s) != 0)
        return "";  // nothing to compare with
    if (!S_ISREG(t.st_mode))
        return target + " is not a regular file";
    // A target older than its source does not look current. The comparison is in DOS time, so a
    // source newer by one second within the same two-second step still counts as equal.
    if (dos_time_value(t.st_mtim) < dos_time_value(s.st_mtim))
        return "";
    if (!same_content(source, target))
        return target + " looks current but differs from its source (" +
               std::to_string(t.st_size) + " of " + std::to_string(s.st_size) + " bytes)";
    return "";
}

// Takes the paths back out of lines made as in line(), in order and with repeats. "A.TXT", its
// padding and "   Copied" give "A.TXT"; lines with another ending are passed over.
std::vector<std::string> copied_names(const std::string &out)
{
    std::vector<std::string> names;
    std::istringstream in(out);
    std::string l;
    const std::string tail = "   Copied";
    while (std::getline(in, l)) {
        if (l.size() <= tail.size() || l.compare(l.size() - tail.size(), tail.size(), tail) != 0)
            continue;
        std::string name = l.substr(0, l.size() - tail.size());
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        names.push_back(name);
    }
    return names;
}

// Stops a process inside a file call by way of fanotify permission events: the kernel suspends the
// caller until the group answers. FAN_CLASS_CONTENT is what admits such events, and mask has to
// name them. On failure group_ is -1 and why_ tells the reason.
held_call::held_call(const std::string &path, unsigned long long mask)
{
    group_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (group_ < 0) {
        why_ = std::string("fanotify_init: ") + std::strerror(errno);
        return;
    }
    if (fanotify_mark(group_, FAN_MARK_ADD, mask, AT_FDCWD, path.c_str()) != 0) {
        why_ = "fanotify_mark " + path + ": " + std::strerror(errno);
        close(group_);
        group_ = -1;
    }
}

held_call::~held_call()
{
    release();
    if (group_ >= 0)
        close(group_);  // lets every call still waiting go
}

// Holds the n-th matching call of pid and lets the others through: with n = 2 the first passes and
// the second stays suspended. Counting starts afresh with each wait(). Between waits nobody
// answers, so the test must not make a matching call on the path itself.
bool held_call::wait(pid_t pid, int n, int timeout_ms)
{
    if (group_ < 0)
        return false;
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    int seen = 0;
    while (ms_left(deadline) > 0) {
        struct pollfd pfd = {group_, POLLIN, 0};
        if (poll(&pfd, 1, ms_left(deadline)) <= 0)
            continue;
        // Aligned because the bytes are read as event structures.
        alignas(fanotify_event_metadata) char buf[4096];
        ssize_t len = ::read(group_, buf, sizeof buf);
        if (len <= 0)
            continue;
        auto *m = reinterpret_cast<fanotify_event_metadata *>(buf);
        for (; FAN_EVENT_OK(m, len); m = FAN_EVENT_NEXT(m, len)) {
            // An event without a descriptor, such as a queue overflow, has no caller waiting for
            // an answer.
            if (m->fd < 0)
                continue;
            if (m->pid == pid && ++seen == n && held_fd_ < 0) {
                // Kept open, because the answer in let_go() names the call by this descriptor.
                held_fd_ = m->fd;
                continue;
            }
            struct fanotify_response allow = {m->fd, FAN_ALLOW};
            ssize_t ignored = ::write(group_, &allow, sizeof allow);
            (void)ignored;
            // Each event brings a new descriptor into this process; left open, they would pile up.
            close(m->fd);
        }
        if (held_fd_ >= 0)
            return true;
    }
    return false;
}

// Lets just the held call continue. The group stays, so another wait() can catch a later one.
void held_call::let_go()
{
    if (held_fd_ < 0)
        return;
    struct fanotify_response allow = {held_fd_, FAN_ALLOW};
    ssize_t ignored = ::write(group_, &allow, sizeof allow);
    (void)ignored;
    close(held_fd_);
    held_fd_ = -1;
}

void held_call::release()
{
    if (held_fd_ < 0)
        return;
    let_go();
    // Closing the group lets every later call pass: nobody answers them any more.
    close(group_);
    group_ = -1;
}

std::string random_bytes(std::size_t n, unsigned seed)
{
    // The standard fixes the sequence of mt19937, so the same seed gives the same bytes on every
    // run.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = static_cast<char>(gen());
    return s;
}

// --- A FUSE filesystem of our own ------------------------------------------------------------

pid_t start_faulty_fs(const std::vector<std::string> &args, const std::string &mountpoint,
                      std::string &why)
{
#ifndef TVX_FAULTY_FS
    (void)args;
    (void)mountpoint;
    why = "built without libfuse3 (Debian: libfuse3-dev)";
    return -1;
#else
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
        why = "needs root and /dev/fuse";
        return -1;
    }
    // The device number from before the mount, against which the loop below compares.
    struct stat before;
    if (stat(mountpoint.c_str(), &before) != 0) {
        why = "no mount point " + mountpoint;
        return -1;
    }
    std::vector<char *> argv{const_cast<char *>(TVX_FAULTY_FS)};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t fs = fork();
    if (fs < 0) {
        why = std::string("fork: ") + std::strerror(errno);
        return -1;
    }
    if (fs == 0) {
        execv(TVX_FAULTY_FS, argv.data());
        _exit(127);
    }
    // Mounted once the mount point shows another filesystem.
    for (int i = 0; i < 500; ++i) {
        struct stat now;
        // The helper has to stay in the foreground: the returned pid is what stop_faulty_fs()
        // ends, and an exit before the mount shows is taken as a failure.
        if (stat(mountpoint.c_str(), &now) == 0 && now.st_dev != before.st_dev)
            return fs;
        int status;
        if (waitpid(fs, &status, WNOHANG) == fs) {
            why = "faulty_fs could not mount (exit " + std::to_string(status) + ")";
            return -1;
        }
        // 500 rounds of 10 ms make the 5 seconds named below.
        usleep(10000);
    }
    why = "faulty_fs did not mount in 5 s";
    kill(fs, SIGTERM);
    waitpid(fs, nullptr, 0);
    // 0 means started but given up on and already reaped, as opposed to -1 for a helper that never
    // ran or ended by itself.
    return 0;
#endif
}

void stop_faulty_fs(pid_t fs, const std::string &mountpoint, bool mounted)
{
    // Unmounted before the helper is ended, so the mount point is not left attached to a
    // filesystem without a server.
    if (mounted)
        umount2(mountpoint.c_str(), MNT_DETACH);
    // start_faulty_fs() can return 0 or -1, and kill() would take those as the whole process group
    // or every process it may signal.
    if (fs > 0) {
        kill(fs, SIGTERM);
        waitpid(fs, nullptr, 0);
    }
}

}  // namespace e2e
