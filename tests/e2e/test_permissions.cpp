// A copy's permission bits: a new copy has its source's less the umask, a copy that replaces an
// older one is never wider than its source, and its owner may always read and replace it.
#include "e2e_support.h"

#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace e2e {
namespace {

// The umask the next run's child sets: read by before_exec, which takes no argument.
mode_t child_umask = 022;

void with_child_umask()
{
    child_defaults();
    umask(child_umask);
}

mode_t mode_of(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

struct mode_case {
    const char *what;
    mode_t source;
    mode_t mask;
    mode_t older;  // the older copy's bits; 0: none
    mode_t copy;
};

const mode_case mode_cases[] = {
    {"a private file", 0600, 022, 0, 0600},
    {"an executable", 0755, 022, 0, 0755},
    {"the umask narrows", 0644, 077, 0, 0600},
    {"a read-only source gives a copy that is not", 0444, 022, 0, 0644},
    {"a umask without write bits", 0640, 0222, 0, 0640},
    {"no set-user-ID, set-group-ID or sticky bit", 07755, 022, 0, 0755},
    {"an older copy wider than its source", 0600, 022, 0666, 0600},
    {"an older copy narrowed by its owner stays so", 0644, 022, 0600, 0600},
    {"an older copy meets its source halfway", 0640, 0, 0604, 0600},
};

class copy_modes : public scratch {
protected:
    // Every case in the target directory rel (on drive A), each source file in C:\SRC.
    void run_cases(const std::string &rel)
    {
        for (const mode_case &c : mode_cases) {
            SCOPED_TRACE(c.what);
            file("c/SRC/F.DAT", "secret");
            stamp("c/SRC/F.DAT", 1600000100);
            ASSERT_EQ(chmod(at("c/SRC/F.DAT").c_str(), c.source), 0);
            unlink(at(rel + "/F.DAT").c_str());
            if (c.older != 0) {
                file(rel + "/F.DAT", "older");
                stamp(rel + "/F.DAT", 1600000000);
                ASSERT_EQ(chmod(at(rel + "/F.DAT").c_str(), c.older), 0);
            }
            child_umask = c.mask;
            run_options o;
            o.args = {"F.DAT", "A:"};
            o.drives = drives("A={T}/" + rel + ";C={T}/c");
            o.cwd = at("c/SRC");
            o.before_exec = with_child_umask;
            run_result r = run(o);
            EXPECT_EQ(r.out, banner() + line("F.DAT", "Copied") + summary(1)) << r.err;
            EXPECT_EQ(mode_of(at(rel + "/F.DAT")), c.copy) << std::oct << c.copy;
            EXPECT_EQ(read_file(at(rel + "/F.DAT")), "secret");
            // Replaceable: a newer source is copied over it, as any copy of tvx's.
            stamp("c/SRC/F.DAT", 1600000200);
            run_result again = run(o);
            EXPECT_EQ(again.out, banner() + line("F.DAT", "Copied") + summary(1)) << again.err;
            EXPECT_EQ(mode_of(at(rel + "/F.DAT")), c.copy);
        }
    }
};

TEST_F(copy_modes, on_ext4_and_tmpfs_a_copy_is_never_wider_than_its_source)
{
    dir("c/SRC");
    dir("disk");
    run_cases("disk");
    std::string why;
    if (!mount_tmpfs("mem", "1m", why))
        GTEST_SKIP() << why;
    run_cases("mem");
}

// Many copies into one directory, where the run stops reading each one's status back once one
// showed that files there are made as asked: a source of other bits after it still gets its own.
TEST_F(copy_modes, each_copy_of_one_run_has_its_own_sources_bits)
{
    dir("c/SRC");
    dir("a");
    const mode_t modes[] = {0644, 0644, 0644, 0600, 0644, 0755, 0640, 0644, 0600, 0644};
    std::string out;
    for (std::size_t i = 0; i < std::size(modes); ++i) {
        std::string name = "F" + std::to_string(i) + ".DAT";
        file("c/SRC/" + name, "bytes " + name);
        stamp("c/SRC/" + name, 1600000000 + 2 * static_cast<long long>(i));
        ASSERT_EQ(chmod(at("c/SRC/" + name).c_str(), modes[i]), 0);
        out += line(name, "Copied");
    }
    child_umask = 022;
    run_options o;
    o.args = {"*.DAT", "A:"};
    o.drives = drives("A={T}/a;C={T}/c");
    o.cwd = at("c/SRC");
    o.before_exec = with_child_umask;
    run_result r = run(o);
    EXPECT_EQ(r.out, banner() + out + summary(std::size(modes))) << r.err;
    for (std::size_t i = 0; i < std::size(modes); ++i)
        EXPECT_EQ(mode_of(at("a/F" + std::to_string(i) + ".DAT")), modes[i]) << i;
}

}  // namespace
}  // namespace e2e
