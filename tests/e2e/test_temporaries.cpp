// Temporary files: TVX removes one only when it is provably an abandoned copy of its own (the
// exact name form, its mark, a lock nobody holds) and only in a directory it writes a copy into. A user's
// file that merely looks like one is backed up like any other; a live run's is left alone.
#include "e2e_support.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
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
#include <sys/xattr.h>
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

// For before_exec: the host as a filesystem without extended attributes shows it (vfat, exFAT),
// and without unnamed files. Async-signal-safe.
void without_extended_attributes()
{
    without_unnamed_files();
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fsetxattr, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fgetxattr, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getxattr, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_lgetxattr, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_setxattr, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
    };
    sock_fprog program = {sizeof code / sizeof code[0], code};
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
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
    // Gives the file rel the mark a run of TVX gives its temporaries, as it would carry it for
    // the file of whose: the token of rel's name, the inode of whose.
    void mark_as_temporary(const std::string &rel, const std::string &whose)
    {
        struct stat st;
        ASSERT_EQ(stat(at(whose).c_str(), &st), 0);
        std::string name = rel.substr(rel.rfind('/') + 1);
        std::string mark = name.substr(5, 10) + ":" + std::to_string(st.st_ino);
        ASSERT_EQ(setxattr(at(rel).c_str(), "user.tvx.temp", mark.data(), mark.size(), 0), 0)
            << rel << ": " << strerror(errno);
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
    // Files of the temporaries' exact form that no run of TVX made, beside those it did: a
    // user's, and one copied with its attributes from a real one (another inode). None goes.
    const std::vector<std::string> kept_in_target = {
        ".tvx-0123456789-1.tmp", ".tvx-notes00000-l7.tmp", ".tvx-0123456789-l8.tmp",
        ".tvx-4000001-7.tmp", kLiveRun};
    // Names only near that form, of a user's files: listed and copied like any other.
    const std::vector<std::string> near_forms = {
        ".tvx-4000000-1.tmp", ".tvx-31999draft.tmp", ".tvx-0123456789-1x.tmp",
        ".tvx-0123456789-l.tmp", ".tvx-0123456789-12345678901.tmp",
        ".tvx-0123456789-1a.tmp"};  // the serial is decimal, unlike the token
    for (const temp_case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        for (const std::string &name : near_forms)
            file("c/" + name, "user's " + name);
        dir("c/.tvx-123-1.tmp");
        file("c/.tvx-123-1.tmp/IN.TXT", "inside");
        for (const std::string &name : kept_in_target)
            file("a/" + name, "user's " + name);
        // Real temporaries of other runs: in the target a killed run's and a live run's, in a
        // source directory (which TVX only reads) another killed run's.
        file("a/" + kDeadRun, "partial");
        file("c/" + kDeadRun, "partial");
        mark_as_temporary("a/" + kDeadRun, "a/" + kDeadRun);
        mark_as_temporary("a/" + kLiveRun, "a/" + kLiveRun);
        mark_as_temporary("c/" + kDeadRun, "c/" + kDeadRun);
        mark_as_temporary("a/.tvx-0123456789-l8.tmp", "a/" + kDeadRun);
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
        for (const std::string &name : near_forms)
            EXPECT_TRUE(has(source, name)) << name;
        EXPECT_TRUE(has(source, kDeadRun)) << "a directory only read keeps everything";
        for (const std::string &name : kept_in_target)
            EXPECT_TRUE(has(target, name)) << name;
        EXPECT_EQ(read_file(at("a/.tvx-notes00000-l7.tmp")), "user's .tvx-notes00000-l7.tmp");
        EXPECT_EQ(has(target, kDeadRun), !c.dead_run_cleared);
        // The near forms are files like any other: listed, and copied by a run; the real
        // temporaries are no entries.
        const std::string shown = c.args.size() == 3 ? "Copied\n" : "Would be copied\n";
        std::size_t lines = 0;
        for (std::size_t pos = r.out.find(shown); pos != std::string::npos;
             pos = r.out.find(shown, pos + 1))
            ++lines;
        EXPECT_EQ(lines, near_forms.size() + 2) << r.out;
        if (c.args.size() == 3) {
            EXPECT_EQ(r.code(), 3) << r.out;
            EXPECT_EQ(read_file(at("a/IN.TXT")), "inside");
            EXPECT_EQ(read_file(at("a/NEW.TXT")), "new");
            // NEW.TXT, IN.TXT, the near forms under their aliases; the target's own files.
            EXPECT_EQ(target.size(), near_forms.size() + 2 + kept_in_target.size()) << r.out;
        } else {
            EXPECT_EQ(target.size(), kept_in_target.size() + 1);
        }
    }
}

// Where a filesystem keeps no extended attributes (vfat, exFAT), nothing proves a file of the
// temporaries' form TVX's own: a killed run's stays, and the run says so once.
TEST_F(tvx_temporaries, without_marks_a_dead_runs_temporary_stays_and_is_told_once)
{
    file("a/" + kDeadRun, "partial");
    file("a/.tvx-vutsrqponm-3.tmp", "partial too");
    file("c/OTHER.TXT", "other");
    run_options o = options({"*.TXT", "A:"});
    o.before_exec = without_extended_attributes;
    run_result r = run(o);
    EXPECT_EQ(r.code(), 3) << r.out;
    EXPECT_EQ(r.err, "A:\\ holds files named like temporary files of TVX; this filesystem keeps no "
                     "mark that proves them TVX's own, so they stay\n");
    EXPECT_EQ(read_file(at("a/NEW.TXT")), "new");
    EXPECT_EQ(read_file(at("a/OTHER.TXT")), "other");
    EXPECT_EQ(temporaries(), (std::vector<std::string>{kDeadRun, ".tvx-vutsrqponm-3.tmp"}));
}

// The mark is the temporary's alone: a copy that got its name carries none, whether it was
// written under a temporary name or linked under one for an instant to replace its older copy.
TEST_F(tvx_temporaries, a_named_copy_keeps_no_mark)
{
    struct mark_case {
        const char *name;
        void (*before_exec)();
    };
    const mark_case cases[] = {
        {"written under a temporary name", without_unnamed_files},
        {"an unnamed file over an older copy", child_defaults},
    };
    for (const mark_case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        file("a/NEW.TXT", "older");
        stamp("a/NEW.TXT", kSource - 100);
        run_options o = options({"NEW.TXT", "A:"});
        o.before_exec = c.before_exec;
        run_result r = run(o);
        EXPECT_EQ(r.code(), 3) << r.out << r.err;
        EXPECT_EQ(read_file(at("a/NEW.TXT")), "new");
        char value[64];
        EXPECT_LT(getxattr(at("a/NEW.TXT").c_str(), "user.tvx.temp", value, sizeof value), 0);
        EXPECT_EQ(errno, ENODATA);
        EXPECT_EQ(temporaries(), std::vector<std::string>{});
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
