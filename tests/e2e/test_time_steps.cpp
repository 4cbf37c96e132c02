// A target whose filesystem keeps times coarser than a DOS stamp, or keeps no time it is given
// (faulty_fs over a plain directory): what it keeps is said once per run on the error stream,
// and currency follows it. Learning it leaves nothing in the target.
#include "e2e_support.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mount.h>

namespace e2e {
namespace {

constexpr long long kSource = 1262304000;  // 2010-01-01 00:00:00 UTC, a whole minute

class coarse_target : public faulty_target {
protected:
    run_result tvx() { return tvx_in("A={T}/a;C={T}/c", "c", {"F.DAT", "A:"}); }
};

TEST_F(coarse_target, what_the_target_keeps_is_said_and_decides_currency)
{
    const std::string minute = "Drive A: the target's filesystem keeps file times only to 60 "
                               "seconds: a source changed that soon after its copy is taken as "
                               "current\n";
    const std::string none = "Drive A: the target's filesystem does not keep file times: every "
                             "run will copy these files again\n";
    struct row {
        const char *what;
        const char *option;
        std::string first_err;   // the error stream of the run that makes the copy
        std::string again_err;   // and of the next run, the source unchanged
        const char *again;       // that run's message
        int again_code;
    } rows[] = {
        {"a minute", "--time-step=60", minute, minute, "Target still current", 1},
        // Finer than a DOS stamp: not said, and a copy cut to it is current (a FUSE exFAT).
        {"10 ms", "--time-step=0.01", "", "", "Target still current", 1},
        {"the time of writing", "--time-step=0", none, none, "Copied", 3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string why;
        fs = start_faulty_fs({r.option, at("back"), at("a"), "BAD"}, at("a"), why);
        if (fs < 0)
            GTEST_SKIP() << why;
        ASSERT_GT(fs, 0) << why;
        file("c/F.DAT", "first");
        stamp("c/F.DAT", kSource + 20, 345678912);  // within a step of each row
        run_result first = tvx();
        EXPECT_EQ(first.code(), 3) << first.out;
        EXPECT_EQ(first.err, r.first_err);

        run_result again = tvx();
        EXPECT_EQ(again.code(), r.again_code) << again.out;
        EXPECT_NE(again.out.find(line("F.DAT", r.again)), std::string::npos) << again.out;
        EXPECT_EQ(again.err, r.again_err);
        EXPECT_EQ(list_dir(at("back")), std::vector<std::string>{"F.DAT"});

        stop_faulty_fs(fs, at("a"), true);
        fs = -1;
        std::remove(at("back/F.DAT").c_str());
    }
}

// Where nothing can be made in the target (a read-only filesystem), its kind's step decides and
// nothing is said: a copy with its source's time is current, whatever the probe could not learn.
TEST_F(coarse_target, a_target_that_takes_no_file_is_judged_by_its_kind)
{
    std::string why;
    if (!mount_tmpfs("a", "1m", why))
        GTEST_SKIP() << why;
    file("a/F.DAT", "copy");
    stamp("a/F.DAT", kSource + 20, 300000001);
    if (::mount("tmpfs", at("a").c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        GTEST_SKIP() << "cannot remount read-only: " << std::strerror(errno);
    file("c/F.DAT", "copy");
    stamp("c/F.DAT", kSource + 20, 300000001);
    run_result r = tvx();
    EXPECT_EQ(r.code(), 1) << r.out;
    EXPECT_EQ(r.out, banner() + line("F.DAT", "Target still current") + summary(0));
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace e2e
