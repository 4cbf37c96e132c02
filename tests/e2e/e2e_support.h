// Runs of the built tvx binary: a scratch tree to run it in, a child process with a chosen
// environment, working directory, arguments and input (pipes or a pseudo-terminal), and the
// whole of what it printed. Every wait has a deadline, so a hanging run fails instead of
// hanging the suite.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>
#include <termios.h>

namespace e2e {

struct run_result;

// --- Scratch tree ----------------------------------------------------------------------------
// A fresh directory under /tmp (real path), removed with all it holds at the end of the test;
// tmpfs mounted below it are unmounted first.
class scratch : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string at(const std::string &rel) const { return rel.empty() ? top : top + "/" + rel; }
    void dir(const std::string &rel);
    void file(const std::string &rel, const std::string &content);
    // Host modification time, seconds and nanoseconds.
    void stamp(const std::string &rel, long long sec, long nsec = 0);
    // Sets user.DOSATTRIB to the text form ("0x20").
    void dosattrib(const std::string &rel, const std::string &text);
    // Mounts a tmpfs of the given size ("256k") on rel; false with the reason in why.
    bool mount_tmpfs(const std::string &rel, const std::string &size, std::string &why);
    bool remount_tmpfs(const std::string &rel, const std::string &size, std::string &why);
    // TVX_DRIVES text with "{T}" standing for the scratch tree.
    std::string drives(std::string table) const;
    // tvx run to its end with args, that drive table and the working directory cwd (in the tree).
    run_result tvx_in(const std::string &table, const std::string &cwd,
                      std::vector<std::string> args) const;

    std::string top;
    std::vector<std::string> mounts;
};

bool exists(const std::string &path);
std::string read_file(const std::string &path);
struct timespec mtime_of(const std::string &path);
// The value of user.DOSATTRIB as getfattr shows it (the bytes, a trailing NUL dropped), or
// nullopt when getfattr finds none.
std::optional<std::string> getfattr_dosattrib(const std::string &path);
// Names in a host directory, sorted.
std::vector<std::string> list_dir(const std::string &path);

// --- Expected output -------------------------------------------------------------------------
// The two banner lines, as a run without arguments prints them (first line checked there).
const std::string &banner();
extern const char usage_text[];  // with its closing newline
// One report line: the path padded to 40 columns, three spaces, the message, a newline.
std::string line(const std::string &path, const std::string &message);
std::string summary(unsigned copied);  // "\nN file(s) copied\n"

// --- Runs on pipes ---------------------------------------------------------------------------
enum class input { dev_null, closed, text };

struct run_options {
    std::vector<std::string> args;       // after the program's name
    std::optional<std::string> drives;  // TVX_DRIVES; nullopt leaves it unset
    std::optional<std::string> term;    // TERM; nullopt leaves it unset (a dumb terminal)
    std::string cwd = "/";
    input stdin_kind = input::dev_null;
    std::string stdin_text;              // for input::text: written, then the pipe is closed
    int timeout_ms = 30000;
    // Run in the child just before exec (limits, umask, signal dispositions); async-signal-safe
    // calls only.
    void (*before_exec)() = nullptr;
    // A command that runs tvx (its program by absolute path, then its arguments), such as
    // unshare; empty runs tvx itself.
    std::vector<std::string> wrapper;
};

struct run_result {
    std::string out;
    std::string err;
    int status = 0;  // as waitpid gives it
    bool timed_out = false;
    // The exit code, or -1 when the process did not end by exit.
    int code() const;
    // The signal that ended it, or 0.
    int signal() const;
};

// A started run; finish() collects it.
class process {
public:
    explicit process(const run_options &options);
    ~process();
    process(const process &) = delete;
    process &operator=(const process &) = delete;

    pid_t pid() const { return pid_; }
    bool running();  // false once it has ended (its status is then kept)
    void kill(int sig);
    run_result finish(int timeout_ms = 30000);

private:
    void drain(int timeout_ms);
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool reaped_ = false;
    run_result result_;
};

run_result run(const run_options &options);

// --- Runs on a pseudo-terminal ---------------------------------------------------------------
// The child is a session leader with the terminal's slave as its controlling terminal and its
// three standard streams; the test keeps the slave open, so it can read the terminal's mode
// while the child runs and after it has ended. Output is kept with "\r\n" turned back into "\n".
class pty_process {
public:
    explicit pty_process(const run_options &options);
    ~pty_process();
    pty_process(const pty_process &) = delete;
    pty_process &operator=(const pty_process &) = delete;

    // Reads until text appears in the output (true) or the deadline passes or the child ends.
    bool wait_for_output(const std::string &text, int timeout_ms = 10000);
    // Waits until the terminal's local flags satisfy pred (true), or the deadline.
    bool wait_for_mode(bool (*pred)(tcflag_t lflag), int timeout_ms = 10000);
    void send(const std::string &bytes);
    // Gives the terminal another width, as a window made narrower or wider does.
    void resize(unsigned short columns);
    tcflag_t lflag() const;
    // The mode the terminal had before the child started.
    tcflag_t initial_lflag() const { return initial_lflag_; }
    void kill(int sig);
    pid_t pid() const { return pid_; }
    // Waits for the end (killing it at the deadline) and reads what is left.
    bool wait_exit(int timeout_ms = 10000);
    bool ended() { return poll_exit(); }
    const std::string &output() const { return out_; }
    int status() const { return status_; }

private:
    void read_available(int timeout_ms);
    bool poll_exit();
    pid_t pid_ = -1;
    int master_ = -1;
    int slave_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    tcflag_t initial_lflag_ = 0;
    std::string raw_;
    std::string out_;
};

// --- Faults and their aftermath -------------------------------------------------------------
// For before_exec: every signal to its default action and no core files, so that a signal
// ignored or caught by whoever runs the tests does not change what tvx gets.
void child_defaults();

// The size of the largest regular file the process has open for writing, named or not (an
// unnamed copy in the making counts): how far its copy has come, whatever calls it copies
// with. -1 when it has none open or /proc cannot be read.
long long largest_open_for_writing(pid_t pid);

// Standard output read as `| head -N` does: the first N lines, then the pipe is closed. The
// result holds those lines and the status; standard error is discarded.
run_result run_head(const run_options &options, int lines);

// The DOS time value (date word, time word) of a host time, as tvx orders stamps.
unsigned dos_time_value(const struct timespec &t);
bool same_content(const std::string &a, const std::string &b);
// n bytes of noise, the same for the same seed.
std::string random_bytes(std::size_t n, unsigned seed);

// Empty when the target of source is in one of the three states a run may leave: absent, older
// than its source (the next run copies it), or with the source's content; else what is wrong.
std::string lying_copy(const std::string &source, const std::string &target);

// The names of the report lines that end with "Copied" (a name as printed, before its padding).
std::vector<std::string> copied_names(const std::string &out);

// Holds calls on one file through a fanotify permission mark (root): open(FAN_OPEN_PERM) or
// read (FAN_ACCESS_PERM). Calls of other processes pass at once; the destructor lets all go.
class held_call {
public:
    held_call(const std::string &path, unsigned long long mask);
    ~held_call();
    held_call(const held_call &) = delete;
    held_call &operator=(const held_call &) = delete;
    // Empty when the mark is in place, else why not.
    const std::string &why_not() const { return why_; }
    // Waits for the n-th call of pid (counting from 1) and holds it; earlier ones pass.
    bool wait(pid_t pid, int n, int timeout_ms);
    // Lets the held call go, and every later one: the mark is gone.
    void release();
    // Lets the held call go and keeps the mark: wait can hold a later one.
    void let_go();

private:
    int group_ = -1;
    int held_fd_ = -1;
    std::string why_;
};

// --- A FUSE filesystem of our own (tests/fault/faulty_fs.cpp) -------------------------------
// Starts faulty_fs with args (its command line after the program's name: options, backing
// directory, mount point, names) and waits until mountpoint shows it: its process, or -1 where
// it cannot run here (the reason in why: built without libfuse3, no root or /dev/fuse, it
// refused to mount), or 0 when it did not mount in 5 s.
pid_t start_faulty_fs(const std::vector<std::string> &args, const std::string &mountpoint,
                      std::string &why);
// Unmounts mountpoint (when mounted) and ends fs (when > 0).
void stop_faulty_fs(pid_t fs, const std::string &mountpoint, bool mounted);

// A scratch whose drive A may be faulty_fs over back/ (the test starts it into fs); c/ holds
// the sources. Whatever the test leaves mounted is unmounted and ended.
class faulty_target : public scratch {
protected:
    void SetUp() override
    {
        scratch::SetUp();
        for (const char *d : {"back", "a", "c"})
            dir(d);
    }
    void TearDown() override
    {
        stop_faulty_fs(fs, at("a"), fs > 0);
        scratch::TearDown();
    }

    pid_t fs = -1;
};

}  // namespace e2e
