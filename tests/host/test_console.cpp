// Console output and the keyboard: redirected and terminal streams, a real pseudo-terminal, pipes,
// and the signals that end a key wait.
#include "services_fixture.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>

using namespace services_test;

namespace {

// Puts fd_to_replace onto another descriptor for the length of a scope.
class redirect {
public:
    redirect(int fd_to_replace, int new_fd) : fd_(fd_to_replace)
    {
        std::fflush(nullptr);
        saved_ = dup(fd_);
        dup2(new_fd, fd_);
    }
    ~redirect()
    {
        std::fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
    }
    redirect(const redirect &) = delete;
    redirect &operator=(const redirect &) = delete;

private:
    int fd_;
    int saved_;
};

struct pty_pair {
    int master = -1;
    int slave = -1;
    bool open()
    {
        return openpty(&master, &slave, nullptr, nullptr, nullptr) == 0;
    }
    ~pty_pair()
    {
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
    }
};

// What the master side can read within a short wait: echo would show here.
std::string drain(int fd, int wait_ms)
{
    std::string out;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0 || (p.revents & POLLIN) == 0)
            return out;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return out;
        out.append(buf, static_cast<std::size_t>(n));
        wait_ms = 50;
    }
}

void type_on(int master, const char *keys)
{
    ASSERT_EQ(write(master, keys, std::strlen(keys)), static_cast<ssize_t>(std::strlen(keys)));
}

// Waits (a little) for a typed key to travel through the pseudo-terminal.
bool key_arrives()
{
    for (int i = 0; i < 200; ++i) {
        if (dos_key_waiting())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool is_key_mode(const struct termios &t)
{
    return (t.c_lflag & (ICANON | ECHO)) == 0 && (t.c_lflag & ISIG) != 0;
}

// Waits for a child for up to ten seconds; kills it when it hangs.
int wait_child(pid_t child, bool &hung)
{
    int status = 0;
    hung = false;
    for (int i = 0; i < 1000; ++i) {
        if (waitpid(child, &status, WNOHANG) == child)
            return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    hung = true;
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return status;
}

// The status's erasing depends on TERM: a dumb terminal unless a test says otherwise, whatever
// the environment the tests run in.
class host_console : public scratch_drive {
protected:
    void SetUp() override
    {
        scratch_drive::SetUp();
        if (const char *term = std::getenv("TERM"))
            saved_term_ = term;
        setenv("TERM", "dumb", 1);
    }
    void TearDown() override
    {
        host_reset_for_tests();
        if (saved_term_)
            setenv("TERM", saved_term_->c_str(), 1);
        else
            unsetenv("TERM");
        scratch_drive::TearDown();
    }

private:
    std::optional<std::string> saved_term_;
};

TEST_F(host_console, redirected_stdout_is_buffered_and_stderr_keeps_the_order)
{
    std::string log = dir + "/log";
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    {
        redirect out(STDOUT_FILENO, fd);
        redirect err(STDERR_FILENO, fd);
        host_reset_console();
        dos_console_write(DOS_STDOUT, "one\n", 4);
        EXPECT_EQ(read_host_file(log), "");
        dos_console_write(DOS_STDERR, "error\n", 6);
        EXPECT_EQ(read_host_file(log), "one\nerror\n");
        dos_printf(DOS_STDOUT, "%s %u\n", "two", 2u);
        EXPECT_EQ(read_host_file(log), "one\nerror\n");
        host_flush_console();
        EXPECT_EQ(read_host_file(log), "one\nerror\ntwo 2\n");
        std::string big(100000, 'b');  // larger than any buffer
        dos_console_write(DOS_STDOUT, big.data(), big.size());
        host_flush_console();
        EXPECT_EQ(read_host_file(log).size(), 16u + big.size());
    }
    close(fd);
}

// A report of the host's own (a copy lost) does not run into the line the program has open: it
// waits for that line's end, and goes out before what follows it; with no line open, at once.
TEST_F(host_console, a_host_report_waits_for_the_open_line_to_end)
{
    std::string log = dir + "/log";
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    auto say = [](const char *text) { dos_console_write(DOS_STDOUT, text, std::strlen(text)); };
    auto report = [](const char *text) { host_report_after_line(text, std::strlen(text)); };
    std::string seen;
    {
        redirect out(STDOUT_FILENO, fd);
        redirect err(STDERR_FILENO, fd);
        host_reset_console();
        report("lost 1\n");
        say("C:\\A  ");
        report("lost 2\n");
        report("lost 3\n");
        say("Copied\nC:\\B  ");
        report("lost 4\n");
        dos_end_copy_line("Copied", "Couldn't write target");
        say("C:\\C  ");
        report("lost 5\n");
        host_flush_console();
        seen = read_host_file(log);
    }
    EXPECT_EQ(seen, "lost 1\nC:\\A  Copied\nlost 2\nlost 3\nC:\\B  Copied\n"
                    "lost 4\nC:\\C  lost 5\n");
    close(fd);
    host_reset_console();
}

TEST_F(host_console, terminal_stdout_is_written_at_once)
{
    pty_pair pty;
    if (!pty.open())
        GTEST_SKIP() << "no pseudo-terminal available";
    {
        redirect out(STDOUT_FILENO, pty.slave);
        host_reset_console();
        dos_console_write(DOS_STDOUT, "now", 3);
        EXPECT_EQ(drain(pty.master, 1000), "now");
    }
    host_reset_console();
}

// A status is cut to the words that fit on the cursor's line, and never makes the terminal wrap,
// not even with the "^C" a terminal echoes after it. It is drawn from the line's start, the
// line's text again before it, unless the line wrapped (a carriage return would not go back
// over it): then it follows the cursor.
TEST_F(host_console, status_keeps_within_the_line)
{
    const std::string text = " 51%  10,240 bytes of 20,000";
    struct row {
        const char *what;
        unsigned short width;
        std::string line;
        std::string shown;  // what the terminal is sent for the status
        std::size_t room;   // dos_status_room before it
    };
    const row rows[] = {
        {"room for all", 80, "NAME", "\rNAME" + text, 73},
        {"a terminal that tells no size is taken as 80 wide", 0, "NAME", "\rNAME" + text, 73},
        {"narrow: the words that fit", 20, "NAME", "\rNAME 51%  10,240", 13},
        {"after a wrapped line", 20, std::string(30, 'n'), " 51%", 7},
        {"the cursor at a wrap", 20, std::string(20, 'n'), "", 0},
        {"after a newline", 20, "NAME\n", "\r 51%  10,240", 17},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.what);
        pty_pair pty;
        if (!pty.open())
            GTEST_SKIP() << "no pseudo-terminal available";
        struct winsize size {};
        size.ws_col = c.width;
        size.ws_row = 24;
        ASSERT_EQ(ioctl(pty.master, TIOCSWINSZ, &size), 0);
        {
            redirect out(STDOUT_FILENO, pty.slave);
            host_reset_console();
            dos_console_write(DOS_STDOUT, c.line.data(), c.line.size());
            drain(pty.master, 200);
            EXPECT_EQ(dos_status_room(), c.room);
            dos_show_status(text.c_str());
            EXPECT_EQ(drain(pty.master, c.shown.empty() ? 200 : 1000), c.shown);
            dos_show_status("");
        }
        host_reset_console();
    }
}

// A terminal that knows how to erase the rest of its row (any TERM but dumb) gets that in place
// of blanks: a narrower window that cut the status leaves nothing of it either.
TEST_F(host_console, status_erases_to_the_end_of_the_row_where_the_terminal_can)
{
    pty_pair pty;
    if (!pty.open())
        GTEST_SKIP() << "no pseudo-terminal available";
    setenv("TERM", "xterm-256color", 1);
    std::string seen;
    {
        redirect out(STDOUT_FILENO, pty.slave);
        host_reset_console();
        dos_console_write(DOS_STDOUT, "NAME", 4);
        dos_show_status(" 51%  10,240 bytes of 20,000");
        dos_show_status(" 99%");
        dos_console_write(DOS_STDOUT, "Copied\n", 7);
        seen = drain(pty.master, 1000);
    }
    host_reset_console();
    EXPECT_EQ(seen, "NAME\rNAME 51%  10,240 bytes of 20,000\x1b[K\rNAME 99%\x1b[K\rNAME\x1b[KCopied\r\n");
}

// Under verify the lines are held, so a status shows the held line's text itself, from the start
// of an empty line, and is taken away before the held lines go out.
TEST_F(host_console, a_status_under_held_output_shows_its_line)
{
    pty_pair pty;
    if (!pty.open())
        GTEST_SKIP() << "no pseudo-terminal available";
    const std::string shown = "C:\\BIG.BIN    51%";
    std::string seen;
    {
        redirect out(STDOUT_FILENO, pty.slave);
        host_reset_console();
        host_hold_console();
        dos_console_write(DOS_STDOUT, "C:\\A  ", 6);
        dos_end_copy_line("Copied", "Couldn't write target");
        dos_console_write(DOS_STDOUT, "C:\\BIG.BIN   ", 13);
        dos_show_status(" 51%");
        dos_end_copy_line("Copied", "Couldn't write target");
        host_release_console();
        seen = drain(pty.master, 1000);
    }
    host_reset_console();
    // Taken away with what a "^C" would have added after it.
    std::string bs(shown.size() + 2, '\b');
    EXPECT_EQ(seen, "\r" + shown + "\r" + std::string(shown.size() + 2, ' ') + bs +
                        "C:\\A  Copied\r\nC:\\BIG.BIN   Copied\r\n");
}

// Whatever comes after a status takes it away first: output on either stream, the process's
// end, a terminating signal. A shorter status blanks what the longer one showed beyond it.
// Nothing of it reaches a pipe.
TEST_F(host_console, status_is_taken_away_before_anything_else)
{
    const std::string bs(1, '\b');
    auto times = [](const std::string &s, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i)
            out += s;
        return out;
    };
    const std::string first = " 51%  10,240 bytes of 20,000";
    const std::string second = " 99%";
    // Each from the line's start; blanks over what the one before (and an echo after it)
    // showed, and back.
    const std::size_t beyond = first.size() + 2 - second.size();
    const std::string shown = "NAME\rNAME" + first + "\rNAME" + second +
                              std::string(beyond, ' ') + times(bs, beyond);
    const std::string erased = "\rNAME" + std::string(second.size() + 2, ' ') +
                               times(bs, second.size() + 2);
    struct row {
        const char *what;
        int ending;  // 0: output, 1: error stream, 2: dos_exit, 3: SIGTERM
        bool terminal;
        std::string expected;
    };
    const row rows[] = {
        {"output", 0, true, shown + erased + "Copied\r\n"},
        {"error stream", 1, true, shown + erased + "Trouble\r\n"},
        {"process end", 2, true, shown + erased},
        {"SIGTERM", 3, true, shown + erased},
        {"pipe", 0, false, "NAMECopied\n"},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.what);
        pty_pair pty;
        int pipe_fds[2];
        if (!pty.open() || pipe(pipe_fds) != 0)
            GTEST_SKIP() << "no pseudo-terminal available";
        int out_fd = c.terminal ? pty.slave : pipe_fds[1];
        int in_fd = c.terminal ? pty.master : pipe_fds[0];
        std::fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            dup2(out_fd, STDOUT_FILENO);
            dup2(out_fd, STDERR_FILENO);
            host_reset_console();
            host_install_signal_handlers();
            dos_console_write(DOS_STDOUT, "NAME", 4);
            dos_show_status(first.c_str());
            dos_show_status(second.c_str());
            if (c.ending == 0)
                dos_console_write(DOS_STDOUT, "Copied\n", 7);
            else if (c.ending == 1)
                dos_console_write(DOS_STDERR, "Trouble\n", 8);
            else if (c.ending == 2)
                dos_exit(0);
            else
                raise(SIGTERM);
            host_flush_console();
            _exit(0);
        }
        close(pipe_fds[1]);
        bool hung;
        int status = wait_child(child, hung);
        EXPECT_FALSE(hung);
        EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, c.ending == 3 ? SIGTERM : 0);
        EXPECT_EQ(drain(in_fd, 1000), c.expected);
        close(pipe_fds[0]);
    }
}

int routine_runs = 0;
void count_routine()
{
    ++routine_runs;
}

TEST_F(host_console, console_output_runs_the_interrupt_routine_first)
{
    int fd = open("/dev/null", O_WRONLY);
    redirect out(STDOUT_FILENO, fd);
    close(fd);
    host_reset_console();
    routine_runs = 0;
    dos_set_interrupt_routine(count_routine);
    raise(SIGINT);
    EXPECT_EQ(routine_runs, 0);
    dos_console_write(DOS_STDOUT, "x", 1);
    EXPECT_EQ(routine_runs, 1);
}

TEST_F(host_console, terminal_keyboard_waits_without_echo_and_restores_the_mode)
{
    pty_pair pty;
    if (!pty.open())
        GTEST_SKIP() << "no pseudo-terminal available";
    struct termios before;
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    ASSERT_TRUE((before.c_lflag & ICANON) != 0 && (before.c_lflag & ECHO) != 0);
    {
        redirect in(STDIN_FILENO, pty.slave);
        EXPECT_EQ(dos_key_waiting(), 0);  // nothing typed: answers at once
        struct termios during;
        ASSERT_EQ(tcgetattr(pty.slave, &during), 0);
        EXPECT_TRUE(is_key_mode(during));

        type_on(pty.master, "ab");  // no Enter: a key is a key
        ASSERT_TRUE(key_arrives());
        EXPECT_EQ(dos_read_key(), 'a');
        EXPECT_EQ(dos_read_key(), 'b');
        EXPECT_EQ(dos_key_waiting(), 0);
        type_on(pty.master, "\xe9");
        EXPECT_EQ(dos_read_key(), 0xe9);  // blocks until it comes; bytes above 127 stay positive
        EXPECT_EQ(drain(pty.master, 100), "") << "keys must not be echoed";

        // The wait ends with the next console output: the mode is back before it shows.
        int null_fd = open("/dev/null", O_WRONLY);
        redirect out(STDOUT_FILENO, null_fd);
        close(null_fd);
        host_reset_console();
        dos_console_write(DOS_STDOUT, "next\n", 5);
        struct termios after;
        ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    }
}

TEST_F(host_console, piped_keyboard_takes_bytes_as_keys_and_ends)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    {
        redirect in(STDIN_FILENO, p[0]);
        EXPECT_EQ(dos_key_waiting(), 0);  // empty, writer still there: no block
        ASSERT_EQ(write(p[1], "xy", 2), 2);
        close(p[1]);
        EXPECT_EQ(dos_key_waiting(), 1);
        EXPECT_EQ(dos_read_key(), 'x');
        EXPECT_EQ(dos_read_key(), 'y');
        EXPECT_EQ(dos_key_waiting(), 0);  // ran dry
        EXPECT_EQ(dos_read_key(), -1);
        EXPECT_EQ(dos_read_key(), -1);
    }
    close(p[0]);
}

TEST_F(host_console, closed_keyboard_gives_no_key)
{
    std::fflush(nullptr);
    int saved = dup(STDIN_FILENO);
    close(STDIN_FILENO);
    EXPECT_EQ(dos_key_waiting(), 0);
    EXPECT_EQ(dos_read_key(), -1);
    dup2(saved, STDIN_FILENO);
    close(saved);
}

void abort_routine()
{
    dos_console_write(DOS_STDOUT, "Aborted\n", 8);
    dos_exit(42);
}

// A child waits for a key on a pseudo-terminal that is its controlling terminal; once it is in
// the wait (it says so on ready), the parent does something to end it.
pid_t child_in_key_wait(int slave, int ready, const std::string &open_target)
{
    pid_t child = fork();
    if (child != 0)
        return child;
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, STDIN_FILENO);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    host_reset_console();
    dos_set_interrupt_routine(abort_routine);
    if (!open_target.empty() && dos_create(open_target.c_str()) < 0)
        _exit(20);
    dos_key_waiting();
    if (write(ready, "R", 1) != 1)
        _exit(21);
    int key = dos_read_key();
    _exit(key == -1 ? 22 : 23);
}

// Starts such a child and returns once it is in the wait (-1 if it could not be started).
pid_t start_key_wait(int slave, const std::string &open_target)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t child = child_in_key_wait(slave, ready[1], open_target);
    char r;
    if (child > 0 && read(ready[0], &r, 1) != 1)
        child = -1;
    close(ready[0]);
    close(ready[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return child;
}

TEST_F(host_console, ctrl_c_during_the_key_wait_runs_the_routine_and_restores_the_mode)
{
    pty_pair pty;
    if (!pty.open())
        GTEST_SKIP() << "no pseudo-terminal available";
    struct termios before;
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    pid_t child = start_key_wait(pty.slave, "");
    ASSERT_GT(child, 0);
    type_on(pty.master, "\x03");  // Ctrl-C typed on the terminal: ISIG must still be on

    bool hung;
    int status = wait_child(child, hung);
    EXPECT_FALSE(hung) << "the key wait did not answer Ctrl-C";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42);
    struct termios after;
    ASSERT_EQ(tcgetattr(pty.master, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
}

TEST_F(host_console, terminating_signal_during_the_key_wait_cleans_up_and_dies_of_it)
{
    for (int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        pty_pair pty;  // a fresh one: the last child's exit hung its terminal up
        if (!pty.open())
            GTEST_SKIP() << "no pseudo-terminal available";
        struct termios before;
        ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
        pid_t child = start_key_wait(pty.slave, "C:\\PART.TXT");
        ASSERT_GT(child, 0);
        EXPECT_FALSE(host_exists(dir + "/PART.TXT")) << "a copy in progress has no name";
        kill(child, sig);

        bool hung;
        int status = wait_child(child, hung);
        EXPECT_FALSE(hung);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_FALSE(host_exists(dir + "/PART.TXT"));
        struct termios after;
        ASSERT_EQ(tcgetattr(pty.master, &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
    }
}

// Runs job as a shell runs one: a session leader holds the pseudo-terminal (slave) and job runs
// in a foreground process group of its own, so a stop is not refused to an orphaned group.
// Returns the leader's pid, or -1; the leader exits with job's answer (30: job did not exit).
pid_t run_as_job(int slave, const std::function<int()> &job)
{
    pid_t leader = fork();
    if (leader != 0)
        return leader;
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        signal(SIGTTOU, SIG_IGN);
        tcsetpgrp(slave, getpid());
        signal(SIGTTOU, SIG_DFL);
        _exit(job());
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 30);
}

// Ctrl-Z in the key wait gives the terminal its mode back while the program is stopped; fg
// (SIGCONT) puts the key mode back, so one key still answers. A stop needs a process group
// that is not orphaned, as under a shell: a session leader holds the terminal and runs the key
// wait in a foreground group of its own.
TEST_F(host_console, suspend_in_the_key_wait_gives_the_terminal_back_until_continued)
{
    pty_pair pty;
    if (!pty.open())
        GTEST_SKIP() << "no pseudo-terminal available";
    struct termios before;
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t leader = run_as_job(pty.slave, [&] {
        dup2(pty.slave, STDIN_FILENO);
        host_reset_console();
        dos_key_waiting();
        pid_t self = getpid();
        if (write(ready[1], &self, sizeof self) != sizeof self)
            _exit(21);
        return dos_read_key() == 'k' ? 23 : 22;
    });
    ASSERT_GE(leader, 0);
    pid_t job = -1;
    ASSERT_EQ(read(ready[0], &job, sizeof job), static_cast<ssize_t>(sizeof job));
    close(ready[0]);
    close(ready[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto state_of = [](pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::size_t close_paren = text.rfind(')');
        return close_paren == std::string::npos || close_paren + 2 >= text.size()
                   ? '?'
                   : text[close_paren + 2];
    };
    struct termios mode;
    ASSERT_EQ(tcgetattr(pty.master, &mode), 0);
    EXPECT_EQ(mode.c_lflag & ICANON, 0u) << "in the wait: key mode";

    kill(job, SIGTSTP);
    for (int i = 0; i < 200 && state_of(job) != 'T'; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(state_of(job), 'T') << "Ctrl-Z did not stop the wait";
    ASSERT_EQ(tcgetattr(pty.master, &mode), 0);
    EXPECT_EQ(mode.c_lflag, before.c_lflag) << "stopped: the user's mode";

    kill(job, SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(tcgetattr(pty.master, &mode), 0);
    EXPECT_EQ(mode.c_lflag & ICANON, 0u) << "continued: key mode again";
    type_on(pty.master, "k");
    bool hung;
    int status = wait_child(leader, hung);
    EXPECT_FALSE(hung) << "one key no longer answers";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 23);
}

// Ctrl-Z while a status shows: the status goes before the process stops (the shell writes its
// lines below), and once continued the open line is shown again where the cursor is, so that
// the next status and the outcome follow the file's name.
TEST_F(host_console, suspend_while_a_status_shows_takes_it_away_and_shows_the_line_again)
{
    pty_pair pty;
    if (!pty.open())
        GTEST_SKIP() << "no pseudo-terminal available";
    int ready[2];
    int go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t leader = run_as_job(pty.slave, [&] {
        signal(SIGTSTP, SIG_DFL);
        dup2(pty.slave, STDOUT_FILENO);
        host_reset_console();
        dos_console_write(DOS_STDOUT, "C:\\BIG.BIN  ", 12);
        dos_show_status(" 51%");
        pid_t self = getpid();
        if (write(ready[1], &self, sizeof self) != sizeof self)
            _exit(21);
        // Waited for in poll(): a sanitizer runs a signal's handler within a blocking
        // call like poll(), not within a plain read().
        struct pollfd wait_go = {go[0], POLLIN, 0};
        while (poll(&wait_go, 1, -1) < 0 && errno == EINTR) {
        }
        dos_show_status(" 99%");
        dos_console_write(DOS_STDOUT, "Copied\n", 7);
        return 23;
    });
    ASSERT_GE(leader, 0);
    pid_t job = -1;
    ASSERT_EQ(read(ready[0], &job, sizeof job), static_cast<ssize_t>(sizeof job));
    EXPECT_EQ(drain(pty.master, 1000), "C:\\BIG.BIN  \rC:\\BIG.BIN   51%");
    kill(job, SIGTSTP);
    auto stopped = [job] {
        std::ifstream stat("/proc/" + std::to_string(job) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::size_t close_paren = text.rfind(')');
        return close_paren != std::string::npos && close_paren + 2 < text.size() &&
               text[close_paren + 2] == 'T';
    };
    for (int i = 0; i < 200 && !stopped(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(stopped()) << "Ctrl-Z did not stop it";
    EXPECT_EQ(drain(pty.master, 1000), "\rC:\\BIG.BIN        \b\b\b\b\b\b")
        << "the status (and the ^Z echo) before the stop";
    kill(job, SIGCONT);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    bool hung;
    int status = wait_child(leader, hung);
    EXPECT_FALSE(hung);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 23);
    EXPECT_EQ(drain(pty.master, 1000),
              "C:\\BIG.BIN  \rC:\\BIG.BIN   99%\rC:\\BIG.BIN        \b\b\b\b\b\bCopied\r\n");
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        close(fd);
}

}  // namespace
