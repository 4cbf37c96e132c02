// Temporary files: TVX removes one only when it is provably an abandoned copy of its own (the
// exact name form, a lock nobody holds) and only in a directory it writes a copy into. A user's
// file that merely looks like one is backed up like any other; a live run's is left alone.
#include "e2e_support.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace e2e {
namespace {

constexpr long long kSource = 1262304000;  // 2010-01-01 00:00:00 UTC

const std::string kDeadRun = ".tvx-0123456789-5.tmp";  // a killed run's, nobody holds it
const std::string kLiveRun = ".tvx-vutsrqponm-1.tmp";  // held by a run that lives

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

}  // namespace
}  // namespace e2e
