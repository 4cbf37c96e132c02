// The disk prompt of /Vd:label with the real binary: on a pseudo-terminal (the key, the echo,
// the terminal's mode, Ctrl-C, SIGTERM), and with an input that can never give a key.
#include "e2e_support.h"

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

namespace e2e {
namespace {

const std::string kPrompt =
    "Put disk with volume label BACKUP1 in drive A:\nPress any key when ready\n\n";

bool key_mode(tcflag_t lflag)
{
    return (lflag & (ICANON | ECHO)) == 0;
}

// C: holds NOTE.TXT; the disk in A: is labelled WRONG.
class tvx_disk_prompt : public scratch {
protected:
    void SetUp() override
    {
        scratch::SetUp();
        dir("c");
        dir("a");
        file("c/NOTE.TXT", "note");
        file("a/.windows-label", "WRONG\n");
        options.args = {"*.TXT", "A:", "/VA:BACKUP1"};
        options.drives = drives("A={T}/a;C={T}/c");
        options.cwd = at("c");
    }
    run_options options;
};

TEST_F(tvx_disk_prompt, key_on_a_terminal_answers_without_echo_and_mode_comes_back)
{
    pty_process p(options);
    const tcflag_t before = p.initial_lflag();
    ASSERT_EQ(before & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
    ASSERT_TRUE(p.wait_for_output(kPrompt)) << p.output();
    // The wait runs with the terminal in key mode: one key, no echo.
    ASSERT_TRUE(p.wait_for_mode(key_mode)) << std::hex << p.lflag();

    // Keys that arrive before the prompt's own typed-ahead check are thrown away, as on DOS;
    // so press again until the run answers.
    auto press_until = [&p](const std::string &seen) {
        for (int tries = 0; tries < 10 && p.output().rfind(seen, 0) != 0 && !p.ended(); ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            p.send("z");
            p.wait_for_output(seen, 1000);
        }
    };
    // Still the wrong disk: the label is read afresh and the prompt comes again.
    press_until(banner() + kPrompt + kPrompt);
    ASSERT_EQ(p.output(), banner() + kPrompt + kPrompt);
    ASSERT_TRUE(p.wait_for_mode(key_mode)) << std::hex << p.lflag();

    file("a/.windows-label", "BACKUP1\n");
    press_until(banner() + kPrompt + kPrompt + line("NOTE.TXT", "Copied"));
    ASSERT_TRUE(p.wait_exit()) << p.output();
    EXPECT_TRUE(WIFEXITED(p.status()) && WEXITSTATUS(p.status()) == 3) << p.status();
    // The whole terminal: no 'z' echoed anywhere.
    EXPECT_EQ(p.output(),
              banner() + kPrompt + kPrompt + line("NOTE.TXT", "Copied") + summary(1));
    EXPECT_EQ(read_file(at("a/NOTE.TXT")), "note");
    EXPECT_EQ(p.lflag(), before);
}

TEST_F(tvx_disk_prompt, ctrl_c_at_the_prompt_aborts_with_code_0)
{
    pty_process p(options);
    const tcflag_t before = p.initial_lflag();
    ASSERT_TRUE(p.wait_for_output(kPrompt)) << p.output();
    ASSERT_TRUE(p.wait_for_mode(key_mode));
    p.send("\x03");
    ASSERT_TRUE(p.wait_exit()) << p.output();
    EXPECT_TRUE(WIFEXITED(p.status()) && WEXITSTATUS(p.status()) == 0) << p.status();
    EXPECT_EQ(p.output(), banner() + kPrompt + "Aborted at your request\n");
    EXPECT_TRUE(list_dir(at("a")) == std::vector<std::string>{".windows-label"});
    EXPECT_EQ(p.lflag(), before);
}

// The process's own argument strings stay as typed while the run upper-cases its copies: ps and
// /proc/PID/cmdline show the command the user gave.
TEST_F(tvx_disk_prompt, the_command_shows_as_typed_while_it_runs)
{
    options.args = {"*.txt", "a:", "/va:BACKUP1"};
    pty_process p(options);
    ASSERT_TRUE(p.wait_for_output(kPrompt)) << p.output();
    std::string cmdline = read_file("/proc/" + std::to_string(p.pid()) + "/cmdline");
    EXPECT_EQ(cmdline.substr(cmdline.find('\0') + 1), std::string("*.txt\0a:\0/va:BACKUP1\0", 21));
    p.kill(SIGKILL);  // the end is not what is tested here, so no handler takes part in it
    ASSERT_TRUE(p.wait_exit()) << p.output();
}

// SIGTERM while the terminal is in key mode: the mode is given back, then the process dies of
// the signal.
TEST_F(tvx_disk_prompt, sigterm_at_the_prompt_restores_the_terminal)
{
    pty_process p(options);
    const tcflag_t before = p.initial_lflag();
    ASSERT_TRUE(p.wait_for_output(kPrompt)) << p.output();
    ASSERT_TRUE(p.wait_for_mode(key_mode));
    p.kill(SIGTERM);
    ASSERT_TRUE(p.wait_exit()) << p.output();
    EXPECT_TRUE(WIFSIGNALED(p.status()) && WTERMSIG(p.status()) == SIGTERM) << p.status();
    EXPECT_EQ(p.lflag(), before);
}

// No key can ever come: the run ends through the finish (summary, exit code 1) with one line
// after the prompt, instead of hanging or spinning.
TEST_F(tvx_disk_prompt, input_that_can_never_answer_ends_the_run)
{
    struct row {
        const char *what;
        input kind;
        const char *text;
    };
    const row rows[] = {
        {"closed", input::closed, ""},
        {"/dev/null", input::dev_null, ""},
        {"empty pipe", input::text, ""},
        // Keys typed ahead of the prompt never answer it; then the input ends.
        {"pipe with keys typed ahead", input::text, "kkk"},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.what);
        run_options o = options;
        o.stdin_kind = c.kind;
        o.stdin_text = c.text;
        o.timeout_ms = 10000;
        run_result r = run(o);
        ASSERT_FALSE(r.timed_out) << "hangs";
        EXPECT_EQ(r.out, banner() + summary(0));
        ASSERT_EQ(r.err.rfind(kPrompt, 0), 0u) << r.err;
        std::string rest = r.err.substr(kPrompt.size());
        EXPECT_FALSE(rest.empty());
        EXPECT_EQ(rest.find('\n'), rest.size() - 1) << "one line: " << rest;
        EXPECT_EQ(r.code(), 1);
        EXPECT_FALSE(exists(at("a/NOTE.TXT")));
    }
}

// With input that is not a terminal, each byte is a key; the label is right from the start here,
// so no key is needed and none is taken.
TEST_F(tvx_disk_prompt, right_label_needs_no_key)
{
    file("a/.windows-label", "BACKUP1  \r\n");
    run_options o = options;
    o.stdin_kind = input::closed;
    run_result r = run(o);
    EXPECT_EQ(r.out, banner() + line("NOTE.TXT", "Copied") + summary(1));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code(), 3);
    EXPECT_EQ(list_dir(at("a")), (std::vector<std::string>{".windows-label", "NOTE.TXT"}));
}

}  // namespace
}  // namespace e2e
