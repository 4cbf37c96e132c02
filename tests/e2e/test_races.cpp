// Another process changes the tree while tvx runs, at a chosen instant: one call of tvx is held
// (a fanotify permission mark, as root) or the run is stopped part way through a copy, the tree
// is changed, and the run is let go. Whatever changes, nothing outside the drives is created,
// changed or read into a drive, the run never hangs, and no target is left that lies.
#include "e2e_support.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace e2e {
namespace {

constexpr long long kOldTime = 946684800;
constexpr long long kSourceTime = 1600000000;
const char kSentinel[] = "SENTINEL: outside every drive";

// Every entry under root: type and mode, times (ctime too, so a chmod, an xattr or a truncate
// shows) and the content of regular files.
using snapshot_t = std::map<std::string, std::tuple<unsigned, long long, long long, std::string>>;

snapshot_t snapshot(const std::string &root)
{
    snapshot_t seen;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        const std::string p = it->path().string();
        if (lstat(p.c_str(), &st) != 0)
            continue;
        std::string body = S_ISREG(st.st_mode) ? read_file(p) : std::string();
        seen[p.substr(root.size())] = {st.st_mode,
                                       st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                                       st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec, body};
    }
    return seen;
}

// Regular files under root that hold the sentinel text.
std::vector<std::string> holding_sentinel(const std::string &root)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            read_file(it->path().string()).find(kSentinel) != std::string::npos)
            found.push_back(it->path().string());
    }
    return found;
}

bool exchange(const std::string &a, const std::string &b)
{
    return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// C:\DOCS holds F1.DAT (big enough that its copy is under way for a while), F2.DAT and F3.DAT;
// A:\ARC holds older copies of F1.DAT and F3.DAT. Outside the drives: the same names, older
// still, with the sentinel in them.
class tvx_races : public scratch {
protected:
    void SetUp() override
    {
        scratch::SetUp();
        dir("c/DOCS");
        dir("a/ARC");
        dir("outside");
        file("c/DOCS/F1.DAT", std::string(256 << 10, 'a'));
        file("c/DOCS/F2.DAT", "source two");
        file("c/DOCS/F3.DAT", "source three");
        for (const char *n : {"F1.DAT", "F2.DAT", "F3.DAT"}) {
            stamp(std::string("c/DOCS/") + n, kSourceTime);
            file(std::string("outside/") + n, std::string(kSentinel) + " " + n);
            stamp(std::string("outside/") + n, kOldTime - 100);
        }
        for (const char *n : {"F1.DAT", "F3.DAT"}) {
            file(std::string("a/ARC/") + n, "older copy");
            stamp(std::string("a/ARC/") + n, kOldTime);
        }
        o.args = {"C:\\DOCS\\*.DAT", "A:\\ARC"};
        o.drives = drives("A={T}/a;C={T}/c");
        o.cwd = at("c");
        o.before_exec = child_defaults;
        o.timeout_ms = 10000;
    }

    // The run's end: no hang, no crash, nothing outside touched or brought in.
    void expect_contained(const run_result &r, const snapshot_t &outside_before)
    {
        EXPECT_FALSE(r.timed_out) << "tvx hung";
        EXPECT_TRUE(r.code() >= 1 && r.code() <= 3) << "status " << r.status << "\n" << r.out << r.err;
        EXPECT_TRUE(snapshot(at("outside")) == outside_before) << "a file outside the drives changed";
        EXPECT_EQ(holding_sentinel(at("a")), std::vector<std::string>{});
        EXPECT_EQ(holding_sentinel(at("c")), std::vector<std::string>{});
    }

    run_options o;
};

struct swap_case {
    const char *name;
    void (*swap)(const std::string &top);
};

void target_file_becomes_fifo(const std::string &top)
{
    ASSERT_EQ(mkfifo((top + "/a/ARC/PIPE").c_str(), 0644), 0);
    ASSERT_TRUE(exchange((top + "/a/ARC/F1.DAT"), (top + "/a/ARC/PIPE")));
}
void target_file_becomes_link_out(const std::string &top)
{
    ASSERT_EQ(symlink((top + "/outside/F1.DAT").c_str(), (top + "/a/ARC/LINK").c_str()), 0);
    ASSERT_TRUE(exchange((top + "/a/ARC/F1.DAT"), (top + "/a/ARC/LINK")));
}
void target_directory_becomes_link_out(const std::string &top)
{
    ASSERT_EQ(symlink((top + "/outside").c_str(), (top + "/a/LINK").c_str()), 0);
    ASSERT_TRUE(exchange((top + "/a/ARC"), (top + "/a/LINK")));
}
void source_directory_becomes_link_out(const std::string &top)
{
    ASSERT_EQ(symlink((top + "/outside").c_str(), (top + "/c/LINK").c_str()), 0);
    ASSERT_TRUE(exchange((top + "/c/DOCS"), (top + "/c/LINK")));
}
void source_file_becomes_link_out(const std::string &top)
{
    ASSERT_EQ(symlink((top + "/outside/F2.DAT").c_str(), (top + "/c/DOCS/LINK").c_str()), 0);
    ASSERT_TRUE(exchange((top + "/c/DOCS/F2.DAT"), (top + "/c/DOCS/LINK")));
}
void source_file_becomes_fifo(const std::string &top)
{
    ASSERT_EQ(mkfifo((top + "/c/DOCS/PIPE").c_str(), 0644), 0);
    ASSERT_TRUE(exchange((top + "/c/DOCS/F2.DAT"), (top + "/c/DOCS/PIPE")));
}
// A device gives bytes for ever: its read must fail, not fill the target.
void source_file_becomes_device(const std::string &top)
{
    ASSERT_EQ(mknod((top + "/c/DOCS/ZERO").c_str(), S_IFCHR | 0644, makedev(1, 5)), 0);
    ASSERT_TRUE(exchange((top + "/c/DOCS/F2.DAT"), (top + "/c/DOCS/ZERO")));
}

const swap_case swap_cases[] = {
    {"target_file_becomes_fifo", target_file_becomes_fifo},
    {"target_file_becomes_link_out", target_file_becomes_link_out},
    {"target_directory_becomes_link_out", target_directory_becomes_link_out},
    {"source_directory_becomes_link_out", source_directory_becomes_link_out},
    {"source_file_becomes_link_out", source_file_becomes_link_out},
    {"source_file_becomes_fifo", source_file_becomes_fifo},
    {"source_file_becomes_device", source_file_becomes_device},
};

struct hold_point {
    const char *name;
    unsigned long long mask;
};

// The open of F1.DAT's source comes after its target was looked at and before it is opened;
// its first read comes while the copy is under way.
const hold_point hold_points[] = {
    {"at_the_source_open", FAN_OPEN_PERM},
    {"at_the_first_source_read", FAN_ACCESS_PERM},
};

class tvx_swap_table
    : public tvx_races,
      public ::testing::WithParamInterface<std::tuple<swap_case, hold_point>> {};

TEST_P(tvx_swap_table, swap_while_a_call_is_held)
{
    const swap_case &c = std::get<0>(GetParam());
    const hold_point &h = std::get<1>(GetParam());
    const snapshot_t outside_before = snapshot(at("outside"));
    held_call hold(at("c/DOCS/F1.DAT"), h.mask);
    if (!hold.why_not().empty())
        GTEST_SKIP() << hold.why_not();
    process p(o);
    ASSERT_TRUE(hold.wait(p.pid(), 1, 10000)) << "tvx never opened or read F1.DAT";
    c.swap(top);
    hold.release();
    run_result r = p.finish(10000);
    expect_contained(r, outside_before);
}

std::string swap_name(const ::testing::TestParamInfo<std::tuple<swap_case, hold_point>> &row)
{
    return std::string(std::get<0>(row.param).name) + "_" + std::get<1>(row.param).name;
}

void PrintTo(const swap_case &c, std::ostream *os)
{
    *os << c.name;
}
void PrintTo(const hold_point &h, std::ostream *os)
{
    *os << h.name;
}

INSTANTIATE_TEST_SUITE_P(held, tvx_swap_table,
                         ::testing::Combine(::testing::ValuesIn(swap_cases),
                                            ::testing::ValuesIn(hold_points)),
                         swap_name);

// Another process makes F2.DAT's target while tvx is between its look at the target and its
// create: tvx decides again on what is there, and the run goes on.
struct create_case {
    const char *name;
    unsigned long long mask;
    long long foreign_time;  // the stamp of the file the other process makes
};

const create_case create_cases[] = {
    {"older_at_the_source_open", FAN_OPEN_PERM, kOldTime},
    {"newer_at_the_source_open", FAN_OPEN_PERM, kSourceTime + 100},
    {"older_at_the_first_source_read", FAN_ACCESS_PERM, kOldTime},
    {"newer_at_the_first_source_read", FAN_ACCESS_PERM, kSourceTime + 100},
};

class tvx_create_race : public tvx_races, public ::testing::WithParamInterface<create_case> {};

void PrintTo(const create_case &c, std::ostream *os)
{
    *os << c.name;
}

TEST_P(tvx_create_race, target_made_by_another_process_is_decided_again)
{
    const create_case &c = GetParam();
    file("c/DOCS/F2.DAT", std::string(256 << 10, 'b'));
    stamp("c/DOCS/F2.DAT", kSourceTime);
    held_call hold(at("c/DOCS/F2.DAT"), c.mask);
    if (!hold.why_not().empty())
        GTEST_SKIP() << hold.why_not();
    process p(o);
    ASSERT_TRUE(hold.wait(p.pid(), 1, 10000)) << "tvx never opened or read F2.DAT";
    int fd = open(at("a/ARC/F2.DAT").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool made = fd >= 0;
    if (made) {
        ASSERT_EQ(write(fd, "foreign", 7), 7);
        close(fd);
        stamp("a/ARC/F2.DAT", c.foreign_time);
    }
    hold.release();
    run_result r = p.finish(10000);
    ASSERT_FALSE(r.timed_out) << "tvx hung";
    EXPECT_EQ(r.err, "");
    bool keep_foreign = made && c.foreign_time > kSourceTime;
    // A newer file there is current: either the decision sees it, or the copy, deciding again
    // when it is given its name, leaves it in place.
    std::string all_copied = banner() + line("C:\\DOCS\\F1.DAT", "Copied") +
                             line("C:\\DOCS\\F2.DAT", "Copied") +
                             line("C:\\DOCS\\F3.DAT", "Copied") + summary(3);
    std::string kept = banner() + line("C:\\DOCS\\F1.DAT", "Copied") +
                       line("C:\\DOCS\\F2.DAT", "Target still current") +
                       line("C:\\DOCS\\F3.DAT", "Copied") + summary(2);
    if (keep_foreign)
        EXPECT_TRUE(r.out == all_copied || r.out == kept) << r.out;
    else
        EXPECT_EQ(r.out, all_copied);
    EXPECT_EQ(r.code(), 3);
    if (keep_foreign) {
        EXPECT_EQ(read_file(at("a/ARC/F2.DAT")), "foreign");
    } else {
        EXPECT_TRUE(same_content(at("c/DOCS/F2.DAT"), at("a/ARC/F2.DAT")));
    }
}

INSTANTIATE_TEST_SUITE_P(held, tvx_create_race, ::testing::ValuesIn(create_cases),
                         [](const ::testing::TestParamInfo<create_case> &row) {
                             return std::string(row.param.name);
                         });

// A source rewritten during its copy, its modification time put back to the very nanosecond
// (the same 2-second step as before): the target must not be left looking current with other
// content. tvx copies it again or says "Couldn't read source".
TEST_F(tvx_races, source_rewritten_during_its_copy_leaves_no_lying_copy)
{
    constexpr std::size_t kSize = 32 << 20;
    {
        std::ofstream f(at("c/DOCS/F1.DAT"), std::ios::binary | std::ios::trunc);
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < kSize / block.size(); ++i) {
            std::memset(block.data(), 'A' + static_cast<int>(i % 26), block.size());
            f.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    stamp("c/DOCS/F1.DAT", kSourceTime, 500000000);
    process p(o);
    bool under_way = false;
    for (int i = 0; i < 50000 && p.running(); ++i) {
        if (largest_open_for_writing(p.pid()) >= static_cast<long long>(kSize / 4)) {
            under_way = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ASSERT_TRUE(under_way) << "the copy of F1.DAT never got going";
    p.kill(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a stop takes effect at once
    ASSERT_LT(largest_open_for_writing(p.pid()), static_cast<long long>(kSize))
        << "copied before the stop";
    {
        int fd = open(at("c/DOCS/F1.DAT").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string rewrite(1 << 20, 'z');
        ASSERT_EQ(pwrite(fd, rewrite.data(), rewrite.size(), 0), static_cast<ssize_t>(rewrite.size()));
        close(fd);
    }
    stamp("c/DOCS/F1.DAT", kSourceTime, 500000000);
    p.kill(SIGCONT);
    run_result r = p.finish(20000);
    ASSERT_FALSE(r.timed_out) << "tvx hung";
    EXPECT_EQ(lying_copy(at("c/DOCS/F1.DAT"), at("a/ARC/F1.DAT")), "");
    const std::string copied = line("C:\\DOCS\\F1.DAT", "Copied");
    const std::string unread = line("C:\\DOCS\\F1.DAT", "Couldn't read source");
    EXPECT_TRUE(r.out.find(copied) != std::string::npos || r.out.find(unread) != std::string::npos)
        << r.out;
    if (r.out.find(copied) != std::string::npos) {
        EXPECT_TRUE(same_content(at("c/DOCS/F1.DAT"), at("a/ARC/F1.DAT")));
    } else {
        EXPECT_NE(r.code(), 3);
    }
    // And the next run makes the copy true.
    run_result again = run(o);
    ASSERT_FALSE(again.timed_out);
    EXPECT_TRUE(same_content(at("c/DOCS/F1.DAT"), at("a/ARC/F1.DAT")));
}

}  // namespace
}  // namespace e2e
