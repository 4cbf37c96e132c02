// The real binary doing its job over real trees: one run into a directory of another drive with
// /A, the rerun that finds it all current, and a /GS walk.
#include "e2e_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace e2e {
namespace {

constexpr long long kOld = 946684800;     // 2000-01-01 00:00:00 UTC
constexpr long long kSource = 1262304000;  // 2010-01-01 00:00:00 UTC

// The attribute word in user.DOSATTRIB's text form, or -1.
long dosattrib_word(const std::string &path)
{
    std::optional<std::string> v = getfattr_dosattrib(path);
    if (!v || v->rfind("0x", 0) != 0)
        return -1;
    return std::strtol(v->c_str() + 2, nullptr, 16);
}

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

class tvx_backup : public scratch {
protected:
    void SetUp() override
    {
        scratch::SetUp();
        dir("a");
        dir("c");
        dir("d");
    }
    run_result tvx(std::vector<std::string> args, const std::string &cwd = "c")
    {
        return tvx_in("A={T}/a;C={T}/c;D={T}/d", cwd, std::move(args));
    }
};

// TVX *.DOC A:\ARC /A with an older copy of one of them in A:\ARC.
TEST_F(tvx_backup, road_of_one_run_then_everything_current)
{
    dir("c");
    dir("a/ARC");
    dir("d");
    file("c/REPORT.DOC", "the new report");
    file("c/NOTES.DOC", "notes");
    file("c/README.TXT", "not a document");
    stamp("c/REPORT.DOC", kSource, 123456789);
    stamp("c/NOTES.DOC", kSource + 60, 987654321);
    dosattrib("c/REPORT.DOC", "0x20");
    dosattrib("c/NOTES.DOC", "0x21");  // read-only too: only the archive bit may go
    dosattrib("c/README.TXT", "0x20");
    file("a/ARC/REPORT.DOC", "old");
    stamp("a/ARC/REPORT.DOC", kOld);
    struct stat before {};
    ASSERT_EQ(stat(at("c/NOTES.DOC").c_str(), &before), 0);

    run_result r = tvx({"*.DOC", "A:\\ARC", "/A"});
    EXPECT_EQ(r.out, banner() + line("NOTES.DOC", "Copied") + line("REPORT.DOC", "Copied") +
                         summary(2));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code(), 3);

    EXPECT_EQ(list_dir(at("a/ARC")), (std::vector<std::string>{"NOTES.DOC", "REPORT.DOC"}));
    for (const char *name : {"REPORT.DOC", "NOTES.DOC"}) {
        SCOPED_TRACE(name);
        std::string src = at(std::string("c/") + name);
        std::string dst = at(std::string("a/ARC/") + name);
        EXPECT_EQ(read_file(dst), read_file(src));
        EXPECT_TRUE(same_time(mtime_of(dst), mtime_of(src)))
            << mtime_of(dst).tv_sec << "." << mtime_of(dst).tv_nsec;
    }
    EXPECT_EQ(dosattrib_word(at("c/REPORT.DOC")), 0x00);
    // Only the archive bit goes: the stored read-only bit and the permissions stay as they were.
    EXPECT_EQ(dosattrib_word(at("c/NOTES.DOC")), 0x01);
    struct stat st {};
    ASSERT_EQ(stat(at("c/NOTES.DOC").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, before.st_mode);
    EXPECT_EQ(dosattrib_word(at("c/README.TXT")), 0x20);  // not copied: keeps its bit

    run_result again = tvx({"*.DOC", "A:\\ARC", "/A"});
    EXPECT_EQ(again.out, banner() + line("NOTES.DOC", "Target still current") +
                             line("REPORT.DOC", "Target still current") + summary(0));
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.code(), 1);
}

// A directory large enough that its status is read ahead of the decisions, with copies made
// (and archive bits cleared) in the middle of what was read ahead: every decision is the one the
// files call for, by name, attribute and stamp, and the rerun finds everything current.
TEST_F(tvx_backup, large_directory_decided_file_by_file)
{
    dir("c/BIG");
    dir("d/SAVE");
    std::string expected = banner();
    std::vector<std::string> copied;
    for (int i = 0; i < 400; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%04d.DAT", i);
        std::string source = std::string("c/BIG/") + name;
        file(source, "content " + std::to_string(i));
        stamp(source, kSource + 2 * i);
        bool system = i % 11 == 0;
        dosattrib(source, system ? "0x24" : i % 13 == 0 ? "0x22" : "0x20");
        int kind = i % 5;  // 0 missing, 1 older copy, else current
        if (kind != 0) {
            file(std::string("d/SAVE/") + name, kind == 1 ? "old" : "content " + std::to_string(i));
            stamp(std::string("d/SAVE/") + name, kind == 1 ? kOld : kSource + 2 * i);
        }
        if (system)
            continue;
        std::string shown = std::string("C:\\BIG\\") + name;
        expected += line(shown, kind <= 1 ? "Copied" : "Target still current");
        if (kind <= 1)
            copied.push_back(name);
    }
    run_result r = tvx({"C:\\BIG\\*.*", "D:\\SAVE", "/A"});
    EXPECT_EQ(r.out, expected + summary(static_cast<unsigned>(copied.size())));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code(), 3);
    for (const std::string &name : copied) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_file(at("d/SAVE/" + name)), read_file(at("c/BIG/" + name)));
        EXPECT_TRUE(same_time(mtime_of(at("d/SAVE/" + name)), mtime_of(at("c/BIG/" + name))));
        EXPECT_EQ(dosattrib_word(at("c/BIG/" + name)) & 0x20, 0);
    }
    EXPECT_EQ(dosattrib_word(at("c/BIG/F0002.DAT")), 0x20);  // current: keeps its bit
    EXPECT_FALSE(exists(at("d/SAVE/F0000.DAT")));             // a system file: never copied

    run_result again = tvx({"C:\\BIG\\*.*", "D:\\SAVE"});
    EXPECT_EQ(again.out.find("Copied"), std::string::npos) << again.out;
    EXPECT_EQ(again.code(), 1);
}

// /GS from C:\WORK into D:\SAVE: the current directory and all below it, hidden directories
// entered, a system directory and everything beside or above the start left out; flat copies.
TEST_F(tvx_backup, gs_walk_backs_up_a_tree_into_another_drive)
{
    dir("c/WORK/SUB1/DEEP");
    dir("c/WORK/HID");
    dir("c/WORK/SYS");
    dir("c/WORK/EMPTY");
    dir("c/OTHER");
    dir("d/SAVE");
    dir("a");
    file("c/TOP.TXT", "above the start");
    file("c/OTHER/X.TXT", "beside the start");
    file("c/WORK/A.TXT", "a");
    file("c/WORK/SKIP.DOC", "other pattern");
    file("c/WORK/HID/H.TXT", "in a hidden directory");
    file("c/WORK/SUB1/B.TXT", "b");
    file("c/WORK/SUB1/DEEP/C.TXT", "c");
    file("c/WORK/SYS/S.TXT", "in a system directory");
    dosattrib("c/WORK/HID", "0x12");
    dosattrib("c/WORK/SYS", "0x14");

    run_result r = tvx({"*.TXT", "D:\\SAVE", "/GS"}, "c/WORK");
    EXPECT_EQ(r.out, banner() + line("C:\\WORK\\A.TXT", "Copied") +
                         line("C:\\WORK\\HID\\H.TXT", "Copied") +
                         line("C:\\WORK\\SUB1\\B.TXT", "Copied") +
                         line("C:\\WORK\\SUB1\\DEEP\\C.TXT", "Copied") + summary(4));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code(), 3);
    EXPECT_EQ(list_dir(at("d/SAVE")),
              (std::vector<std::string>{"A.TXT", "B.TXT", "C.TXT", "H.TXT"}));
    EXPECT_EQ(read_file(at("d/SAVE/C.TXT")), "c");
    EXPECT_EQ(read_file(at("d/SAVE/H.TXT")), "in a hidden directory");

    run_result again = tvx({"*.TXT", "D:\\SAVE", "/GS"}, "c/WORK");
    EXPECT_EQ(again.out, banner() + line("C:\\WORK\\A.TXT", "Target still current") +
                             line("C:\\WORK\\HID\\H.TXT", "Target still current") +
                             line("C:\\WORK\\SUB1\\B.TXT", "Target still current") +
                             line("C:\\WORK\\SUB1\\DEEP\\C.TXT", "Target still current") +
                             summary(0));
    EXPECT_EQ(again.code(), 1);
}

// A read-only target is refused even for root, reported on its line, and left alone; the
// rest of the run goes on, so exit code 2.
TEST_F(tvx_backup, read_only_target_refused_even_as_root)
{
    dir("c");
    dir("a");
    file("c/NEW1.TXT", "one");
    file("c/OLD.TXT", "newer source");
    file("c/NEW2.TXT", "two");
    file("a/OLD.TXT", "older copy");
    stamp("a/OLD.TXT", kOld);
    ASSERT_EQ(chmod(at("a/OLD.TXT").c_str(), 0444), 0);

    run_result r = tvx({"*.TXT", "A:"});
    EXPECT_EQ(r.out, banner() + line("NEW1.TXT", "Copied") + line("NEW2.TXT", "Copied") +
                         line("OLD.TXT", "Target is read only") + summary(2));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code(), 2);
    EXPECT_EQ(read_file(at("a/OLD.TXT")), "older copy");
    EXPECT_EQ(mtime_of(at("a/OLD.TXT")).tv_sec, kOld);
}

// A /GS source whose name a copy of a few hundred files before took: that copy's batch is being
// flushed and named meanwhile. The flat target keeps the later source, and a rerun finds it all
// current.
TEST_F(tvx_backup, later_source_takes_the_name_while_its_batch_is_named)
{
    dir("c/SUB");
    file("c/REPORT.DOC", "first");
    file("c/SUB/REPORT.DOC", "second");
    stamp("c/REPORT.DOC", kOld);
    stamp("c/SUB/REPORT.DOC", kSource);
    const int fillers = 300;
    for (int i = 0; i < fillers; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "c/Z%03d.DOC", i);
        file(name, name);
    }

    run_result r = tvx({"*.DOC", "D:", "/GS"});
    EXPECT_EQ(r.err, "Copy of C:\\REPORT.DOC in D:REPORT.DOC replaced by C:\\SUB\\REPORT.DOC\n");
    EXPECT_EQ(r.code(), 3);
    EXPECT_NE(r.out.find(summary(fillers + 2)), std::string::npos) << r.out;
    EXPECT_EQ(read_file(at("d/REPORT.DOC")), "second");
    EXPECT_EQ(mtime_of(at("d/REPORT.DOC")).tv_sec, kSource);
    EXPECT_EQ(list_dir(at("d")).size(), static_cast<std::size_t>(fillers + 1));

    run_result again = tvx({"Z*.DOC", "D:"});
    EXPECT_EQ(again.code(), 1) << again.out;
}

// Forty new copies, most of them into files made ahead of the copy, under a default ACL that
// would leave them read-only: each ends as a copy opened on its own would (content, stamp,
// archive bit, writable), and nothing else is left in the target.
TEST_F(tvx_backup, new_copies_made_ahead_end_like_any_other)
{
    // Version 2; user::r--, group::r--, other::r-- (tags 0x01, 0x04, 0x20).
    const unsigned char acl[] = {2, 0, 0, 0, 0x01, 0, 4, 0, 0xff, 0xff, 0xff, 0xff,
                                 0x04, 0, 4, 0, 0xff, 0xff, 0xff, 0xff,
                                 0x20, 0, 4, 0, 0xff, 0xff, 0xff, 0xff};
    if (setxattr(at("d").c_str(), "system.posix_acl_default", acl, sizeof acl, 0) != 0)
        GTEST_SKIP() << "no POSIX ACLs here: " << std::strerror(errno);
    const int count = 40;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "c/F%02d.DAT", i);
        file(name, std::string(100 + i, static_cast<char>('a' + i % 26)));
        stamp(name, kSource + 2 * i);
    }

    run_result r = tvx({"*.DAT", "D:"});
    EXPECT_EQ(r.code(), 3) << r.err;
    EXPECT_EQ(list_dir(at("d")).size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "d/F%02d.DAT", i);
        SCOPED_TRACE(name);
        EXPECT_EQ(read_file(at(name)), std::string(100 + i, static_cast<char>('a' + i % 26)));
        EXPECT_EQ(mtime_of(at(name)).tv_sec, kSource + 2 * i);
        EXPECT_EQ(dosattrib_word(at(name)), 0x20);
        struct stat st {};
        ASSERT_EQ(stat(at(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0600, 0600u);
    }
}

// Sources stamped to the nanosecond, copied where new files get the program's own bits and
// where a default ACL leaves them read-only: where a copy's read-back showed its stamp and bits
// kept as set, later copies are not read back, and every copy still ends writable with its
// source's time to the nanosecond.
TEST_F(tvx_backup, copies_keep_exact_stamps_and_their_bits_with_or_without_a_default_acl)
{
    // Version 2; user::r--, group::r--, other::r-- (tags 0x01, 0x04, 0x20).
    const unsigned char acl[] = {2, 0, 0, 0, 0x01, 0, 4, 0, 0xff, 0xff, 0xff, 0xff,
                                 0x04, 0, 4, 0, 0xff, 0xff, 0xff, 0xff,
                                 0x20, 0, 4, 0, 0xff, 0xff, 0xff, 0xff};
    const int count = 12;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "c/F%02d.DAT", i);
        file(name, std::string(10 + i, 'x'));
        stamp(name, kSource + 2 * i, 123456789 + i);
    }
    for (const char *sub : {"PLAIN", "ACL"}) {
        SCOPED_TRACE(sub);
        dir(std::string("d/") + sub);
        std::string target = at(std::string("d/") + sub);
        if (std::string(sub) == "ACL" &&
            setxattr(target.c_str(), "system.posix_acl_default", acl, sizeof acl, 0) != 0)
            GTEST_SKIP() << "no POSIX ACLs here: " << std::strerror(errno);
        run_result r = tvx({"*.DAT", std::string("D:\\") + sub});
        EXPECT_EQ(r.code(), 3) << r.err;
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/F%02d.DAT", i);
            SCOPED_TRACE(name);
            struct timespec t = mtime_of(target + name);
            EXPECT_EQ(t.tv_sec, kSource + 2 * i);
            EXPECT_EQ(t.tv_nsec, 123456789 + i);
            struct stat st {};
            ASSERT_EQ(stat((target + name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0600, 0600u);
        }
    }
}

// A DOS stamp tells two seconds of local time; the host times tell more. A source changed after
// its copy is copied again even when the stamps agree (a change within the two seconds, a clock
// turned back across the end of summer time, times before 1980 that clamp to one stamp), and one
// whose host time equals its copy's is current.
TEST_F(tvx_backup, currency_at_the_precision_both_files_keep)
{
    struct currency_case {
        const char *name;
        long long copy_sec;  // the older copy in D:, universal time
        long copy_nsec;
        long long source_sec;
        long source_nsec;
        const char *message;
    };
    // 2026-11-01 in New York: 01:30 EDT is 05:30 UTC, 01:30 EST an hour later; 01:50 EDT is
    // 05:50 UTC, 01:10 EST 06:10 UTC.
    const currency_case cases[] = {
        {"same host time", kSource, 123456789, kSource, 123456789, "Target still current"},
        {"source older", kSource, 500000000, kSource, 400000000, "Target still current"},
        {"appended 0.2 s after its copy", kSource, 100000000, kSource, 300000000, "Copied"},
        {"same local time across the fold", 1793511000, 0, 1793514600, 0, "Copied"},
        {"earlier local time, later in fact", 1793512200, 0, 1793513400, 0, "Copied"},
        {"1975 and 1976 both clamp to 1980", 157766400, 0, 189302400, 0, "Copied"},
    };
    const char *old_tz = std::getenv("TZ");
    std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "America/New_York", 1);
    for (const currency_case &c : cases) {
        SCOPED_TRACE(c.name);
        file("c/F.DAT", "new");
        stamp("c/F.DAT", c.source_sec, c.source_nsec);
        file("d/F.DAT", "old");
        stamp("d/F.DAT", c.copy_sec, c.copy_nsec);
        run_result r = tvx({"F.DAT", "D:"});
        EXPECT_EQ(r.out, banner() + line("F.DAT", c.message) +
                             summary(std::string(c.message) == "Copied" ? 1 : 0));
        EXPECT_EQ(read_file(at("d/F.DAT")), std::string(c.message) == "Copied" ? "new" : "old");
    }
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
}

// A target whose filesystem keeps whole seconds (ext4 with 128-byte inodes, as ext3 made them):
// a copy of a source stamped within a second is current on the next run, and nothing is left
// in the target by learning what it keeps; a source changed since is copied again.
TEST_F(tvx_backup, currency_on_a_target_that_keeps_whole_seconds)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    std::string image = at("small_inodes.img");
    if (std::system(("truncate -s 8M " + image + " && mkfs.ext4 -q -F -I 128 " + image +
                     " >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "cannot make an ext4 image (mkfs.ext4)";
    if (std::system(("mount -o loop " + image + " " + at("a") + " >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "cannot loop-mount an ext4 image here";
    mounts.push_back(at("a"));
    file("c/F.DAT", "first");
    stamp("c/F.DAT", kSource + 20, 300000000);
    run_result first = tvx({"F.DAT", "A:"});
    EXPECT_EQ(first.out, banner() + line("F.DAT", "Copied") + summary(1));
    EXPECT_EQ(mtime_of(at("a/F.DAT")).tv_nsec, 0) << "not a filesystem of whole seconds";

    for (const char *args : {"", "/L"}) {
        SCOPED_TRACE(args);
        run_result again = *args ? tvx({"F.DAT", "A:", args}) : tvx({"F.DAT", "A:"});
        EXPECT_EQ(again.code(), 1) << again.out;
        EXPECT_EQ(again.err, "");
        EXPECT_NE(again.out.find(line("F.DAT", "Target still current")), std::string::npos)
            << again.out;
        EXPECT_EQ(list_dir(at("a")), (std::vector<std::string>{"F.DAT", "lost+found"}));
    }

    file("c/F.DAT", "second");
    stamp("c/F.DAT", kSource + 21, 200000000);
    run_result changed = tvx({"F.DAT", "A:"});
    EXPECT_EQ(changed.out, banner() + line("F.DAT", "Copied") + summary(1));
    EXPECT_EQ(read_file(at("a/F.DAT")), "second");
}

// Three directories hold the same names, each a millisecond newer than the one before, in one
// second: the first's copies fill a batch that is named while the next two are copied, so that
// the third copy of a name meets the first's name on the disk while the second waits in its
// batch. The newest copy takes the name.
TEST_F(tvx_backup, newest_copy_of_a_name_wins_within_one_second)
{
    const int first = 1100;  // more than a batch
    const int later = 100;
    const char *dirs[] = {"D0", "D1", "D2"};
    const char *content[] = {"first", "second", "third"};
    for (int d = 0; d < 3; ++d) {
        dir(std::string("c/") + dirs[d]);
        for (int i = 0; i < (d == 0 ? first : later); ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "c/%s/N%04d.DAT", dirs[d], i);
            file(name, content[d]);
            stamp(name, kSource, 100000000 + 1000000 * d + i);
        }
    }
    run_result r = tvx({"*.*", "D:", "/GS", "/Q"});
    EXPECT_EQ(r.code(), 3) << r.err;
    int wrong = 0;
    for (int i = 0; i < later; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "d/N%04d.DAT", i);
        wrong += read_file(at(name)) != "third";
    }
    EXPECT_EQ(wrong, 0);
    r = tvx({"*.*", "D:", "/GS", "/Q"});
    EXPECT_EQ(r.code(), 1) << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
}

}  // namespace
}  // namespace e2e
