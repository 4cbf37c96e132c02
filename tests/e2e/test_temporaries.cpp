// Temporary files: TVX removes one only when it is provably an abandoned copy of its own (the
// exact name form, a lock nobody holds) and only in a directory it writes a copy into. A user's
// file that merely looks like one is backed up like any other; a live run's is left alone.
#include "e2e_support.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

namespace e2e {
namespace {

constexpr long long kSource = 1262304000;  // 2010-01-01 00:00:00 UTC

const std::string kDeadRun = ".tvx-0123456789-5.tmp";  // a killed run's, nobody holds it
const std::string kLiveRun = ".tvx-vutsrqponm-1.tmp";  // held by a run that lives

// For before_exec: the host as a filesystem without unnamed files shows it (FAT, most FUSE
// daemons), so that a copy in the making has a temporary name: an O_TMPFILE open fails with
// EOPNOTSUPP. Async-signal-safe.
void without_unnamed_files()
{
    child_defaults();
    constexpr unsigned flags_low = offsetof(seccomp_data, args[2]);  // little-endian low half
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flags_low),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TMPFILE & ~O_DIRECTORY, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {sizeof code / sizeof code[0], code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
        _exit(125);
}

bool has(const std::vector<std::string> &names, const std::string &name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

class tvx_temporaries : public scratch {
protected:
    void SetUp() override
    {
        scratch::SetUp();
        dir("a");
        dir("c");
        file("c/NEW.TXT", "new");
        stamp("c/NEW.TXT", kSource);
    }
    run_result tvx(std::vector<std::string> args)
    {
        return tvx_in("A={T}/a;C={T}/c", "c", std::move(args));
    }
    // The temporaries in the target, waited for until there are at least n (or 5 s passed).
    std::vector<std::string> temporaries(std::size_t n = 0)
    {
        std::vector<std::string> found;
        for (int i = 0; i < 500; ++i) {
            found.clear();
            for (const std::string &name : list_dir(at("a")))
                if (name.rfind(".tvx-", 0) == 0)
                    found.push_back(name);
            if (found.size() >= n)
                break;
            usleep(10000);
        }
        return found;
    }
    run_options options(std::vector<std::string> args) const
    {
        run_options o;
        o.args = std::move(args);
        o.drives = drives("A={T}/a;C={T}/c");
        o.cwd = at("c");
        o.before_exec = without_unnamed_files;
        return o;
    }
};

TEST_F(tvx_temporaries, only_abandoned_ones_of_our_own_go_and_only_where_tvx_writes)
{
    struct temp_case {
        const char *name;
        std::vector<std::string> args;
        bool dead_run_cleared;  // the killed run's temporary in the target
    };
    const temp_case cases[] = {
        {"a run that copies", {"*.*", "A:", "/GS"}, true},
        {"a listing", {"*.*", "A:", "/GS", "/L"}, false},
    };
    for (const temp_case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Look-alikes a user made: an older form, a draft, a directory of that name.
        file("c/.tvx-4000000-1.tmp", "user one");
        file("c/.tvx-31999draft.tmp", "user two");
        dir("c/.tvx-123-1.tmp");
        file("c/.tvx-123-1.tmp/IN.TXT", "inside");
        file("a/.tvx-4000001-7.tmp", "user three");
        // Real temporaries of other runs: in the target a killed run's and a live run's, in a
        // source directory (which TVX only reads) another killed run's.
        file("a/" + kDeadRun, "partial");
        file("a/" + kLiveRun, "being written");
        file("c/" + kDeadRun, "partial");
        int live = open(at("a/" + kLiveRun).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(live, 0);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        ASSERT_EQ(fcntl(live, F_OFD_SETLK, &lock), 0);

        run_result r = tvx(c.args);
        close(live);
        EXPECT_EQ(r.err, "");
        std::vector<std::string> source = list_dir(at("c"));
        std::vector<std::string> target = list_dir(at("a"));
        for (const char *kept : {".tvx-4000000-1.tmp", ".tvx-31999draft.tmp", ".tvx-123-1.tmp"})
            EXPECT_TRUE(has(source, kept)) << kept;
        EXPECT_TRUE(has(source, kDeadRun)) << "a directory only read keeps everything";
        EXPECT_EQ(read_file(at("a/.tvx-4000001-7.tmp")), "user three");
        EXPECT_TRUE(has(target, kLiveRun));
        EXPECT_EQ(has(target, kDeadRun), !c.dead_run_cleared);
        // The look-alikes are files like any other: listed, and copied by a run; the real
        // temporaries are no entries.
        const std::string shown = c.args.size() == 3 ? "Copied\n" : "Would be copied\n";
        std::size_t lines = 0;
        for (std::size_t pos = r.out.find(shown); pos != std::string::npos;
             pos = r.out.find(shown, pos + 1))
            ++lines;
        EXPECT_EQ(lines, 4u) << r.out;
        if (c.args.size() == 3) {
            EXPECT_EQ(r.code(), 3) << r.out;
            EXPECT_EQ(read_file(at("a/IN.TXT")), "inside");
            EXPECT_EQ(read_file(at("a/NEW.TXT")), "new");
            // NEW.TXT, IN.TXT, the two source look-alikes under their aliases; the target's
            // own files beside them.
            EXPECT_EQ(target.size(), 4u + 2u) << r.out;
        } else {
            EXPECT_EQ(target.size(), 3u);
        }
    }
}

// A run in another PID namespace (a container) sees no process of the run that writes a
// temporary: only the lock can tell it that the run lives. The two runs it meets see a target
// without unnamed files and are held at their first read of a source, when their copy has a
// temporary name there.
TEST_F(tvx_temporaries, a_run_in_another_pid_namespace_clears_only_a_dead_runs_temporary)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root (fanotify, unshare)";
    if (std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "unshare --pid --fork --mount-proc cannot run here";
    const std::string dead_bytes = random_bytes(4 << 20, 1);
    const std::string live_bytes = random_bytes(4 << 20, 2);
    file("c/DEAD.DAT", dead_bytes);
    file("c/LA.DAT", live_bytes);
    file("c/LB.TXT", "after the held copy");
    file("c/LC.TXT", "and another");

    // The live run first: the dead one, a run too, would clear a dead run's temporary.
    held_call hold(at("c/LA.DAT"), FAN_ACCESS_PERM);
    if (!hold.why_not().empty())
        GTEST_SKIP() << hold.why_not();
    process live(options({"L*.*", "A:"}));
    ASSERT_TRUE(hold.wait(live.pid(), 1, 10000)) << "tvx never read LA.DAT";
    std::vector<std::string> left = temporaries(1);
    ASSERT_EQ(left.size(), 1u) << "no temporary while the copy is under way";
    const std::string live_temp = left[0];

    // The dead run: killed while its copy has a temporary name.
    {
        held_call dying(at("c/DEAD.DAT"), FAN_ACCESS_PERM);
        ASSERT_EQ(dying.why_not(), "");
        process dead(options({"DEAD.DAT", "A:"}));
        ASSERT_TRUE(dying.wait(dead.pid(), 1, 10000)) << "tvx never read DEAD.DAT";
        left = temporaries(2);
        dead.kill(SIGKILL);
        dying.release();
        EXPECT_EQ(dead.finish().signal(), SIGKILL);
    }
    ASSERT_EQ(left.size(), 2u) << "the live run's temporary or the dead run's is missing";
    const std::string dead_temp = left[0] == live_temp ? left[1] : left[0];

    run_options contained = options({"NEW.TXT", "A:"});
    contained.before_exec = child_defaults;
    contained.wrapper = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"};
    run_result r = run(contained);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code(), 3) << r.out;
    EXPECT_EQ(read_file(at("a/NEW.TXT")), "new");
    EXPECT_EQ(temporaries(), std::vector<std::string>{live_temp}) << "the dead run's goes alone";

    hold.release();
    run_result lr = live.finish();
    EXPECT_EQ(lr.err, "");
    EXPECT_EQ(lr.code(), 3) << lr.out;
    EXPECT_TRUE(read_file(at("a/LA.DAT")) == live_bytes) << "the held copy did not land whole";
    EXPECT_EQ(read_file(at("a/LB.TXT")), "after the held copy");
    EXPECT_EQ(read_file(at("a/LC.TXT")), "and another");
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace e2e
