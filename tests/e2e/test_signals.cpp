// Signals in the middle of a long copy: whatever ends the run, no incomplete copy is left for a
// later run to take as current.
#include "e2e_support.h"

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace e2e {
namespace {

// A sparse source: reading it costs no disk, and the copy takes long enough to be caught.
constexpr off_t kBig = 3LL << 30;

class tvx_signals : public scratch {
protected:
    void SetUp() override
    {
        scratch::SetUp();
        dir("c");
        dir("a");
        int fd = open(at("c/BIG.DAT").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, kBig), 0);
        ASSERT_EQ(pwrite(fd, "end", 3, kBig - 3), 3);
        close(fd);
        options.args = {"BIG.DAT", "A:"};
        options.drives = drives("A={T}/a;C={T}/c");
        options.cwd = at("c");
    }

    // Waits until the run's copy, which has no name yet, holds at least a megabyte: one of its
    // descriptors is a file written in the target directory.
    bool copy_under_way(process &p)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string fds = "/proc/" + std::to_string(p.pid()) + "/fd/";
        while (std::chrono::steady_clock::now() < deadline) {
            for (int fd = 3; fd < 64; ++fd) {
                char link[4096];
                std::string path = fds + std::to_string(fd);
                ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
                struct stat st;
                if (n > 0 && std::string(link, static_cast<std::size_t>(n)).find(at("a/")) == 0 &&
                    stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= (1 << 20))
                    return p.running();
            }
            if (!p.running())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    run_options options;
};

TEST_F(tvx_signals, terminating_signal_mid_copy_leaves_no_incomplete_target)
{
    for (int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        process p(options);
        ASSERT_TRUE(copy_under_way(p)) << "the copy never ran, or ended before the signal";
        p.kill(sig);
        run_result r = p.finish(20000);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.signal(), sig) << "status " << r.status;
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(exists(at("a/BIG.DAT")));
        struct stat st;
        ASSERT_EQ(stat(at("c/BIG.DAT").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, kBig);
    }
}

TEST_F(tvx_signals, interrupt_key_mid_copy_aborts_and_leaves_no_incomplete_target)
{
    process p(options);
    ASSERT_TRUE(copy_under_way(p)) << "the copy never ran, or ended before the signal";
    p.kill(SIGINT);
    run_result r = p.finish(20000);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.code(), 0) << "status " << r.status;
    // The report line is left open; the abort message ends it; no summary.
    EXPECT_EQ(r.out, banner() + "BIG.DAT" + std::string(40 - 7, ' ') + "   " +
                         "Aborted at your request\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(at("a/BIG.DAT")));
}

}  // namespace
}  // namespace e2e
