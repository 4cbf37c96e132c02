// The progress of a long copy on a real terminal: shown after the file's line while the copy
// runs, and gone from the screen before its outcome; nothing of it in a pipe, nor with /Q.
// A read of the source is held for more than a second (fanotify, root), so the copy is slow
// whatever the machine's speed.
#include "e2e_support.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/fanotify.h>
#include <sys/wait.h>

namespace e2e {
namespace {

// The screen a terminal of width columns shows for output (its "\r\n" already made "\n"):
// carriage returns, backspaces, erase to the end of the line, wrapping. Made `narrower` once
// `resized_at` bytes are shown, it keeps of each row what fits and the cursor within the new
// width, as xterm does. Lines without their trailing blanks, as a screen cannot tell those from
// nothing.
std::string rendered(const std::string &output, std::size_t width = 80,
                     std::size_t resized_at = std::string::npos, std::size_t narrower = 0)
{
    std::vector<std::string> rows(1);
    std::size_t col = 0;
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (i == resized_at) {
            width = narrower;
            for (std::string &row : rows)
                row.resize(std::min(row.size(), width));
            col = std::min(col, width - 1);
        }
        char ch = output[i];
        std::string &row = rows.back();
        if (ch == '\n') {
            rows.emplace_back();
            col = 0;
        } else if (ch == '\r') {
            col = 0;
        } else if (ch == '\b') {
            col -= col > 0 ? 1 : 0;
        } else if (ch == '\x1b' && output.compare(i, 3, "\x1b[K") == 0) {
            row.resize(std::min(row.size(), col));
            i += 2;
        } else {
            if (col == width) {
                rows.emplace_back();
                col = 0;
            }
            std::string &at = rows.back();
            if (at.size() <= col)
                at.resize(col + 1, ' ');
            at[col++] = ch;
        }
    }
    std::string screen;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::string row = rows[r];
        row.erase(row.find_last_not_of(' ') + 1);
        screen += row + (r + 1 < rows.size() ? "\n" : "");
    }
    return screen;
}

std::string without_trailing_blanks(const std::string &text)
{
    return rendered(text, 1000);
}

// C:\BIG.DAT of 1 MiB, many blocks of a copy; A: empty.
class tvx_progress : public scratch {
protected:
    void SetUp() override
    {
        scratch::SetUp();
        dir("c");
        dir("a");
        file("c/BIG.DAT", random_bytes(1 << 20, 7));
        options.drives = drives("A={T}/a;C={T}/c");
        options.cwd = at("c");
    }
    run_options options;
};

TEST_F(tvx_progress, shown_on_a_terminal_only_and_gone_from_the_final_screen)
{
    struct row {
        const char *what;
        bool terminal;
        std::vector<std::string> args;
        std::string expected;
    };
    const std::string copied = line("BIG.DAT", "Copied") + summary(1);
    const row rows[] = {
        {"terminal", true, {"BIG.DAT", "A:"}, banner() + copied},
        {"terminal, /Q", true, {"BIG.DAT", "A:", "/Q"}, copied},
        {"pipe", false, {"BIG.DAT", "A:"}, banner() + copied},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.what);
        remove(at("a/BIG.DAT").c_str());
        run_options o = options;
        o.args = c.args;
        held_call hold(at("c/BIG.DAT"), FAN_ACCESS_PERM);
        if (!hold.why_not().empty())
            GTEST_SKIP() << hold.why_not();
        auto held_second_read = [&hold](pid_t pid) {
            // The second read, so that a write came before the hold and one comes after it.
            bool held = hold.wait(pid, 2, 10000);
            std::this_thread::sleep_for(std::chrono::milliseconds(1300));
            hold.release();
            return held;
        };
        std::string raw;
        if (c.terminal) {
            pty_process p(o);
            ASSERT_TRUE(held_second_read(p.pid())) << "tvx never read BIG.DAT twice";
            ASSERT_TRUE(p.wait_exit()) << p.output();
            ASSERT_TRUE(WIFEXITED(p.status()) && WEXITSTATUS(p.status()) == 3) << p.status();
            raw = p.output();
            EXPECT_EQ(rendered(raw), without_trailing_blanks(c.expected)) << raw;
        } else {
            process p(o);
            ASSERT_TRUE(held_second_read(p.pid())) << "tvx never read BIG.DAT twice";
            run_result r = p.finish();
            EXPECT_EQ(r.code(), 3);
            EXPECT_EQ(r.err, "");
            raw = r.out;
            EXPECT_EQ(raw, c.expected);
        }
        bool quiet = c.args.size() == 3;
        bool shown = raw.find("% of 1.00MB  ") != std::string::npos &&
                     raw.find("B/s  0:0") != std::string::npos;
        EXPECT_EQ(shown, c.terminal && !quiet) << raw;
        EXPECT_EQ(read_file(at("a/BIG.DAT")), read_file(at("c/BIG.DAT")));
    }
}

// While the status shows (its copy held in its third read): Ctrl-C, whose "^C" the terminal
// echoes after it, or a window made narrower than the line and its status. The final screen
// holds nothing of the status, on a dumb terminal and on one that erases to the end of a row.
TEST_F(tvx_progress, nothing_of_it_stays_after_ctrl_c_or_a_narrower_window)
{
    struct row {
        const char *what;
        std::optional<std::string> term;
        bool ctrl_c;  // else the window goes from 80 to 64 columns
    };
    const row rows[] = {
        {"Ctrl-C, dumb terminal", std::nullopt, true},
        {"Ctrl-C, xterm", "xterm", true},
        {"narrower window, xterm", "xterm", false},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.what);
        remove(at("a/BIG.DAT").c_str());
        run_options o = options;
        o.args = {"BIG.DAT", "A:"};
        o.term = c.term;
        held_call hold(at("c/BIG.DAT"), FAN_ACCESS_PERM);
        if (!hold.why_not().empty())
            GTEST_SKIP() << hold.why_not();
        pty_process p(o);
        ASSERT_TRUE(hold.wait(p.pid(), 2, 10000)) << "tvx never read BIG.DAT twice";
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        hold.let_go();
        ASSERT_TRUE(hold.wait(p.pid(), 1, 10000)) << "no third read";
        ASSERT_TRUE(p.wait_for_output("% of 1.00MB", 10000)) << p.output();
        std::size_t resized_at = std::string::npos;
        if (c.ctrl_c) {
            p.send("\x03");
            ASSERT_TRUE(p.wait_for_output("^C", 10000)) << p.output();
        } else {
            p.resize(64);
            resized_at = p.output().size();
        }
        hold.release();
        ASSERT_TRUE(p.wait_exit()) << p.output();
        const std::string &raw = p.output();
        if (c.ctrl_c) {
            ASSERT_TRUE(WIFEXITED(p.status()) && WEXITSTATUS(p.status()) == 0) << p.status();
            EXPECT_EQ(rendered(raw),
                      without_trailing_blanks(banner() + line("BIG.DAT", "").substr(0, 43) +
                                              "Aborted at your request\n"))
                << raw;
        } else {
            ASSERT_TRUE(WIFEXITED(p.status()) && WEXITSTATUS(p.status()) == 3) << p.status();
            EXPECT_EQ(rendered(raw, 80, resized_at, 64),
                      without_trailing_blanks(banner() + line("BIG.DAT", "Copied") + summary(1)))
                << raw;
        }
    }
}

// Under --verify the lines wait for the read-back; while the copy's is held on the target's
// side, the read-back shows its own progress, and nothing of it stays.
TEST_F(tvx_progress, read_back_shows_its_own_progress)
{
    run_options o = options;
    o.args = {"BIG.DAT", "A:", "--verify"};
    held_call hold(at("a"), FAN_ACCESS_PERM | FAN_EVENT_ON_CHILD);
    if (!hold.why_not().empty())
        GTEST_SKIP() << hold.why_not();
    pty_process p(o);
    // The copy's first read back is held past a second; the status shows once it returns,
    // while the next one is held.
    ASSERT_TRUE(hold.wait(p.pid(), 1, 10000)) << "tvx never read its copy back";
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    hold.let_go();
    ASSERT_TRUE(hold.wait(p.pid(), 1, 10000)) << "no second read back";
    EXPECT_TRUE(p.wait_for_output("Reading the copies back: 100%", 10000)) << p.output();
    hold.release();
    ASSERT_TRUE(p.wait_exit()) << p.output();
    ASSERT_TRUE(WIFEXITED(p.status()) && WEXITSTATUS(p.status()) == 3) << p.status();
    EXPECT_EQ(rendered(p.output()),
              without_trailing_blanks(banner() + line("BIG.DAT", "Copied") + summary(1)))
        << p.output();
    EXPECT_EQ(read_file(at("a/BIG.DAT")), read_file(at("c/BIG.DAT")));
}

}  // namespace
}  // namespace e2e
