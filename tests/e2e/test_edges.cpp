// The real binary at edges the other runs pass by: a target written with a closing '/', the
// last of two walk switches, a label that only starts like the one asked for, the most
// arguments a run takes, a stamp the target does not keep, and terminating signals that are
// real-time, ignored by whoever started the run, or caught where a copy has a
// temporary name.
#include "e2e_support.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sys/mount.h>
#include <sys/wait.h>

namespace e2e {
namespace {

class tvx_edges : public scratch {
protected:
    void SetUp() override
    {
        scratch::SetUp();
        dir("c/WORK");
        dir("a/ARC");
        file("c/ROOT.TXT", "root");
        file("c/WORK/W.TXT", "work");
    }
    run_result tvx(std::vector<std::string> args, const std::string &cwd = "c/WORK")
    {
        return tvx_in("A={T}/a;C={T}/c", cwd, std::move(args));
    }
};

// Where the target is written, and which of two walk switches holds: the last one.
TEST_F(tvx_edges, target_forms_and_the_last_walk_switch)
{
    struct row {
        std::vector<std::string> args;
        std::vector<std::string> copied;  // in a/ARC
    } rows[] = {
        {{"*.TXT", "A:\\ARC/"}, {"W.TXT"}},
        {{"*.TXT", "A:/ARC/"}, {"W.TXT"}},
        {{"*.TXT", "A:\\ARC", "/GS", "/G"}, {"ROOT.TXT", "W.TXT"}},
        {{"*.TXT", "A:\\ARC", "/G", "/GS"}, {"W.TXT"}},
    };
    for (const row &r : rows) {
        std::string shown;
        for (const std::string &a : r.args)
            shown += " " + a;
        SCOPED_TRACE("tvx" + shown);
        std::filesystem::remove_all(at("a/ARC"));
        dir("a/ARC");
        run_result result = tvx(r.args);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.code(), 3);
        EXPECT_EQ(list_dir(at("a/ARC")), r.copied) << result.out;
    }
}

// A disk whose label only starts with the one asked for is the wrong disk.
TEST_F(tvx_edges, label_that_only_starts_alike_is_the_wrong_disk)
{
    file("a/.windows-label", "BOOKSHEL\n");
    run_options o;
    o.args = {"*.TXT", "A:\\ARC", "/VA:BOOKS"};
    o.drives = drives("A={T}/a;C={T}/c");
    o.cwd = at("c/WORK");
    o.stdin_kind = input::closed;
    run_result r = run(o);
    EXPECT_NE(r.err.find("Put disk with volume label BOOKS in drive A:"), std::string::npos)
        << r.err;
    EXPECT_TRUE(list_dir(at("a/ARC")).empty());
}

// 32,766 arguments is the most a run takes; the one more is refused.
TEST_F(tvx_edges, most_arguments_a_run_takes)
{
    for (std::size_t count : {32766u, 32767u}) {
        SCOPED_TRACE(count);
        std::vector<std::string> args(count - 1, "W.TXT");
        args.push_back("A:\\ARC");
        run_result r = tvx(args);
        bool refused = r.err.find("Too many arguments") != std::string::npos;
        EXPECT_EQ(refused, count > 32766u) << r.err.substr(0, 200);
        EXPECT_EQ(exists(at("a/ARC/W.TXT")), !refused);
        std::filesystem::remove(at("a/ARC/W.TXT"));
    }
}

// A target filesystem that drops the stamp (here every stamp call made to succeed without
// effect) is told once: the stamp is read back after it is set.
TEST_F(tvx_edges, stamp_that_does_not_hold_is_told)
{
    if (std::system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no strace";
    stamp("c/WORK/W.TXT", 1600000000);
    std::string cmd = "cd '" + at("c/WORK") + "' && TVX_DRIVES='" +
                      drives("A={T}/a;C={T}/c") +
                      "' strace -f -qq -o /dev/null -e trace=utimensat "
                      "-e inject=utimensat:retval=0 " TVX_BINARY " W.TXT 'A:\\ARC' 2>&1";
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        pclose(p);
    }
    EXPECT_NE(out.find("does not keep file times"), std::string::npos) << out;
}

// --- Terminating signals --------------------------------------------------------------------

constexpr off_t kBig = 48LL << 20;

void ignore_term_and_hup()
{
    child_defaults();
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
}

// A.TXT (small, copied first), then the big M.DAT; a signal arrives while M.DAT is copied.
class tvx_edge_signals : public scratch {
protected:
    void SetUp() override
    {
        scratch::SetUp();
        dir("c");
        dir("a");
        file("c/A.TXT", "first");
        file("c/M.DAT", random_bytes(kBig, 7));
    }
    // Makes a/ a FUSE view (bindfs) of aback/: no unnamed files there; false with the reason.
    bool fuse_target(std::string &why)
    {
        dir("aback");
        std::string mount = "bindfs '" + at("aback") + "' '" + at("a") + "' >/dev/null 2>&1";
        if (std::system(mount.c_str()) != 0) {
            why = "cannot mount bindfs here";
            return false;
        }
        mounts.push_back(at("a"));
        return true;
    }
    // Runs tvx, stops it while M.DAT is under way, sends sigs and lets it go on.
    process *signalled(void (*before_exec)(), std::vector<int> sigs)
    {
        run_options o;
        o.args = {"*.*", "A:"};
        o.drives = drives("A={T}/a;C={T}/c");
        o.cwd = at("c");
        o.before_exec = before_exec;
        for (int attempt = 0; attempt < 5; ++attempt) {
            started = std::make_unique<process>(o);
            process &p = *started;
            bool under_way = false;
            for (int i = 0; i < 50000 && p.running(); ++i) {
                if (largest_open_for_writing(p.pid()) >= (1 << 20)) {
                    under_way = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            if (!under_way)
                return nullptr;
            p.kill(SIGSTOP);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (largest_open_for_writing(p.pid()) < kBig) {
                for (int sig : sigs)
                    p.kill(sig);
                p.kill(SIGCONT);
                return &p;
            }
            p.kill(SIGKILL);
            p.finish();
        }
        return nullptr;
    }
    std::unique_ptr<process> started;
};

// Real-time signals end the run as SIGTERM does: the copy reported before is named, the one in
// progress goes (a temporary name included), and the process dies of the signal.
TEST_F(tvx_edge_signals, terminating_signals_settle_the_copies)
{
    struct row {
        const char *what;
        int sig;
        bool fuse;  // the target on FUSE, where each copy has a temporary name
    } rows[] = {
        {"SIGRTMIN", SIGRTMIN, false},
        {"SIGRTMAX", SIGRTMAX, false},
        {"SIGTERM where copies have temporary names", SIGTERM, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string why;
        if (r.fuse && !fuse_target(why))
            GTEST_SKIP() << why;  // the last row
        process *p = signalled(child_defaults, {r.sig});
        ASSERT_NE(p, nullptr) << "the copy of M.DAT was never caught under way";
        run_result result = p->finish();
        EXPECT_EQ(result.signal(), r.sig) << result.status;
        EXPECT_EQ(read_file(at("a/A.TXT")), "first");
        EXPECT_EQ(list_dir(at("a")), std::vector<std::string>{"A.TXT"});
        if (r.fuse) {
            umount2(at("a").c_str(), MNT_DETACH);
            mounts.clear();
            std::filesystem::remove_all(at("aback"));
        }
        std::filesystem::remove_all(at("a"));
        dir("a");
    }
}

// SIGTERM and SIGHUP ignored by whoever started the run stay ignored: the run goes on to its end.
TEST_F(tvx_edge_signals, inherited_ignored_signals_stay_ignored)
{
    process *p = signalled(ignore_term_and_hup, {SIGTERM, SIGHUP});
    ASSERT_NE(p, nullptr) << "the copy of M.DAT was never caught under way";
    run_result r = p->finish();
    EXPECT_EQ(r.code(), 3) << r.status;
    EXPECT_TRUE(same_content(at("c/M.DAT"), at("a/M.DAT")));
}

}  // namespace
}  // namespace e2e
