// Files, handle times, the full disk and the terminating signals, on real directories.
#include "services_fixture.h"
#include "files/files.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>

using namespace services_test;

namespace {

class host_files : public scratch_drive {
protected:
    std::string host(const char *name) const { return dir + "/" + name; }

    // Copies src to dst the way the copy does: one chunk at a time, stamped through the handles;
    // then, unless told otherwise, the disk reset gives it its name.
    void copy(const char *src, const char *dst, bool named = true)
    {
        int in = dos_open_read(src);
        ASSERT_GE(in, 0);
        int out = dos_create(dst);
        ASSERT_GE(out, 0);
        std::vector<char> buf(61440);
        for (;;) {
            std::uint16_t n = dos_read(in, buf.data(), static_cast<std::uint16_t>(buf.size()));
            ASSERT_NE(n, DOS_IO_FAILED);
            if (n == 0)
                break;
            ASSERT_EQ(dos_write(out, buf.data(), n), n);
        }
        std::uint16_t date, time;
        ASSERT_EQ(dos_get_file_time(in, &date, &time), 0);
        ASSERT_EQ(dos_set_file_time(out, date, time), 0);
        EXPECT_EQ(dos_close(in), 0);
        EXPECT_EQ(dos_close(out), 0);
        if (named) {
            EXPECT_EQ(dos_disk_reset(), 0);
        }
    }
};

struct timespec mtime_of(const std::string &path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mtim;
}

void set_mtime(const std::string &path, time_t sec, long nsec)
{
    struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string dosattrib_of(const std::string &path)
{
    std::string cmd = "getfattr --only-values -n user.DOSATTRIB " + path + " 2>/dev/null";
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[64];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

TEST_F(host_files, copy_carries_bytes_and_exact_time)
{
    std::string content(200000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 + i / 251);
    write_host_file(host("SRC.BIN"), content);
    set_mtime(host("SRC.BIN"), 1700000001, 123456789);

    copy("C:\\SRC.BIN", "C:\\DST.BIN");

    EXPECT_EQ(read_host_file(host("DST.BIN")), content);
    struct timespec t = mtime_of(host("DST.BIN"));
    EXPECT_EQ(t.tv_sec, 1700000001);
    EXPECT_EQ(t.tv_nsec, 123456789);
    struct stat st {};
    stat(host("DST.BIN").c_str(), &st);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
}

// A private source's copy is private from its first byte, not from its stamp: a copy written
// under a temporary name (a filesystem without unnamed files) is open to every reader the
// directory lets in, so its bits cannot wait for the end. A copy that replaces a wider older
// one is narrowed as early.
TEST_F(host_files, a_private_sources_copy_is_private_before_its_first_byte)
{
    write_host_file(host("KEY.TXT"), "secret");
    ASSERT_EQ(chmod(host("KEY.TXT").c_str(), 0600), 0);
    write_host_file(host("WIDE.TXT"), "older");
    ASSERT_EQ(chmod(host("WIDE.TXT").c_str(), 0666), 0);
    for (const char *target : {"C:\\NEW.TXT", "C:\\WIDE.TXT"}) {
        SCOPED_TRACE(target);
        int in = dos_open_read("C:\\KEY.TXT");
        ASSERT_GE(in, 0);
        int out = dos_exists(target) ? dos_open_write_truncate(target) : dos_create(target);
        ASSERT_GE(out, 0);
        struct stat st {};
        ASSERT_EQ(fstat(out, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(dos_close(in), 0);
        EXPECT_EQ(dos_close(out), 0);
    }
}

// A directory's default ACL, not the umask, sets a new file's bits there: an ACL that gives
// the owner read only must still leave the program's own copy writable, whether or not the
// copy was stamped (the stamp's read-back is where the bits are checked).
// One copy's stamp read back exactly vouches for a later stamp only where that falls on the step
// the first one proved: a filesystem that kept a whole second may still cut nanoseconds, one that
// kept an even second may round an odd one (FAT).
TEST(host_time_step, a_kept_stamp_vouches_for_stamps_on_its_step)
{
    struct step_case {
        long long sec;
        long nsec;
        std::int64_t step;
    };
    const step_case cases[] = {
        {1709294400, 0, 2000000000},  // an even whole second
        {1709294401, 0, 1000000000},  // an odd one
        {1709294401, 500000000, 100000000},
        {1709294401, 120000000, 10000000},
        {1709294401, 123456700, 100},  // NTFS's 100 ns
        {1709294401, 123456789, 1},
        {0, 0, 2000000000},
    };
    for (const step_case &c : cases) {
        SCOPED_TRACE(c.sec);
        SCOPED_TRACE(c.nsec);
        EXPECT_EQ(host_time_step(timespec{c.sec, c.nsec}), c.step);
    }
    // What a proof covers: the later stamp's step is a multiple of the proven one.
    const std::int64_t even = host_time_step(timespec{1709294400, 0});
    EXPECT_EQ(host_time_step(timespec{1709294402, 0}) % even, 0);
    EXPECT_NE(host_time_step(timespec{1709294403, 0}) % even, 0);
    EXPECT_NE(host_time_step(timespec{1709294402, 500000000}) % even, 0);
    const std::int64_t fine = host_time_step(timespec{1709294401, 123456789});
    EXPECT_EQ(host_time_step(timespec{1709294403, 0}) % fine, 0);
}

TEST_F(host_files, new_copy_is_writable_under_a_read_only_default_acl)
{
    // Version 2; user::r--, group::r--, other::r-- (tags 0x01, 0x04, 0x20).
    const unsigned char acl[] = {2, 0, 0, 0, 0x01, 0, 4, 0, 0xff, 0xff, 0xff, 0xff,
                                 0x04, 0, 4, 0, 0xff, 0xff, 0xff, 0xff,
                                 0x20, 0, 4, 0, 0xff, 0xff, 0xff, 0xff};
    ASSERT_EQ(mkdir(host("ACL").c_str(), 0755), 0);
    if (setxattr(host("ACL").c_str(), "system.posix_acl_default", acl, sizeof acl, 0) != 0)
        GTEST_SKIP() << "no POSIX ACLs here: " << std::strerror(errno);
    write_host_file(host("SRC.BIN"), "data");
    mode_t mask = umask(0);
    umask(mask);
    struct {
        const char *target;
        const char *on_host;
        bool stamped;
    } cases[] = {{"C:\\ACL\\STAMPED.BIN", "ACL/STAMPED.BIN", true},
                 {"C:\\ACL\\PLAIN.BIN", "ACL/PLAIN.BIN", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        int in = dos_open_read("C:\\SRC.BIN");
        ASSERT_GE(in, 0);
        int out = dos_create(c.target);
        ASSERT_GE(out, 0);
        char buf[16];
        std::uint16_t n = dos_read(in, buf, sizeof buf);
        ASSERT_EQ(dos_write(out, buf, n), n);
        if (c.stamped) {
            std::uint16_t date, time;
            ASSERT_EQ(dos_get_file_time(in, &date, &time), 0);
            ASSERT_EQ(dos_set_file_time(out, date, time), 0);
        }
        EXPECT_EQ(dos_close(in), 0);
        EXPECT_EQ(dos_close(out), 0);
        ASSERT_EQ(dos_disk_reset(), 0);
        struct stat st {};
        ASSERT_EQ(stat(host(c.on_host).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0700, 0600);
        EXPECT_EQ(st.st_mode & 07777, (0666 & ~mask) | 0600);
    }
}

TEST_F(host_files, stamp_words_follow_local_time_and_other_words_set_their_own_time)
{
    write_host_file(host("A.TXT"), "a");
    set_mtime(host("A.TXT"), 1700000001, 999999999);
    int fd = dos_open_read("C:\\A.TXT");
    ASSERT_GE(fd, 0);
    std::uint16_t date, time;
    ASSERT_EQ(dos_get_file_time(fd, &date, &time), 0);
    time_t sec = 1700000001;
    struct tm tm;
    localtime_r(&sec, &tm);
    dos_stamp want = make_dos_stamp(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                    tm.tm_min, tm.tm_sec);
    EXPECT_EQ(date, want.date);
    EXPECT_EQ(time, want.time);

    // Words other than those read: the host time is the stamp's own, whole seconds.
    int out = dos_create("C:\\B.TXT");
    ASSERT_GE(out, 0);
    dos_stamp other = make_dos_stamp(1999, 12, 31, 23, 59, 58);
    ASSERT_EQ(dos_set_file_time(out, other.date, other.time), 0);
    dos_close(out);
    dos_close(fd);
    ASSERT_EQ(dos_disk_reset(), 0);
    struct timespec t = mtime_of(host("B.TXT"));
    EXPECT_EQ(t.tv_nsec, 0);
    struct tm got;
    localtime_r(&t.tv_sec, &got);
    EXPECT_EQ(got.tm_year + 1900, 1999);
    EXPECT_EQ(got.tm_mon + 1, 12);
    EXPECT_EQ(got.tm_mday, 31);
    EXPECT_EQ(got.tm_hour, 23);
    EXPECT_EQ(got.tm_min, 59);
    EXPECT_EQ(got.tm_sec, 58);
}

TEST_F(host_files, handle_keeps_the_stamp_the_source_had_when_opened)
{
    write_host_file(host("A.TXT"), "a");
    set_mtime(host("A.TXT"), 1600000000, 0);
    int fd = dos_open_read("C:\\A.TXT");
    ASSERT_GE(fd, 0);
    set_mtime(host("A.TXT"), 1700000000, 0);  // changed while being copied
    std::uint16_t date, time;
    ASSERT_EQ(dos_get_file_time(fd, &date, &time), 0);
    dos_close(fd);
    EXPECT_EQ(date, host_stamp_of({1600000000, 0}).date);
}

TEST_F(host_files, read_only_file_refused_for_writing_and_deleting_even_for_root)
{
    write_host_file(host("RO.TXT"), "keep");
    ASSERT_EQ(chmod(host("RO.TXT").c_str(), 0444), 0);

    EXPECT_LT(dos_open_write_truncate("C:\\RO.TXT"), 0);
    EXPECT_LT(dos_create("C:\\RO.TXT"), 0);
    EXPECT_NE(dos_delete("C:\\RO.TXT"), 0);
    EXPECT_EQ(read_host_file(host("RO.TXT")), "keep");
}

TEST_F(host_files, opens_and_deletes_that_fail)
{
    mkdir(host("SUB").c_str(), 0755);
    struct {
        const char *path;
    } cases[] = {{"C:\\MISSING.TXT"}, {"C:\\SUB"}, {"C:\\NODIR\\X.TXT"}, {"Q:\\X.TXT"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_LT(dos_open_read(c.path), 0);
        EXPECT_LT(dos_open_write_truncate(c.path), 0);
        EXPECT_NE(dos_delete(c.path), 0);
    }
    EXPECT_LT(dos_create("C:\\SUB"), 0);
    EXPECT_LT(dos_create("C:\\NODIR\\X.TXT"), 0);
    EXPECT_TRUE(host_exists(host("SUB")));
}

TEST_F(host_files, truncate_replaces_whole_and_delete_removes)
{
    write_host_file(host("OLD.TXT"), "old content");
    int fd = dos_open_write_truncate("C:\\OLD.TXT");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_host_file(host("OLD.TXT")), "old content");
    EXPECT_EQ(dos_write(fd, "new", 3), 3);
    EXPECT_EQ(dos_close(fd), 0);
    ASSERT_EQ(dos_disk_reset(), 0);
    EXPECT_EQ(read_host_file(host("OLD.TXT")), "new");

    EXPECT_EQ(dos_delete("C:\\OLD.TXT"), 0);
    EXPECT_FALSE(host_exists(host("OLD.TXT")));
}

// The successor of a replaced copy records the archive bit where Samba shows it, keeping the rest.
TEST_F(host_files, writing_sets_the_archive_bit_in_the_stored_value)
{
    write_host_file(host("HID.TXT"), "x");
    const char hidden[] = "0x2";
    if (setxattr(host("HID.TXT").c_str(), "user.DOSATTRIB", hidden, sizeof hidden, 0) != 0)
        GTEST_SKIP() << "no user extended attributes on " << dir;
    write_host_file(host("PLAIN.TXT"), "x");

    for (const char *path : {"C:\\HID.TXT", "C:\\PLAIN.TXT"}) {
        int fd = dos_open_write_truncate(path);
        ASSERT_GE(fd, 0) << path;
        dos_close(fd);
    }
    ASSERT_EQ(dos_disk_reset(), 0);
    std::string stored = dosattrib_of(host("HID.TXT"));
    EXPECT_EQ(std::strtoul(stored.c_str(), nullptr, 16), 0x22u) << stored;
    stored = dosattrib_of(host("PLAIN.TXT"));
    EXPECT_EQ(std::strtoul(stored.c_str(), nullptr, 16), 0x20u) << stored;
}

TEST_F(host_files, full_disk_gives_a_short_write_then_failures)
{
    std::string small, why;
    if (!mount_tmpfs("SMALL", "256k", small, why))
        GTEST_SKIP() << why;
    use_drive_c(small);
    int fd = dos_create("C:\\BIG.BIN");
    ASSERT_GE(fd, 0);
    std::vector<char> chunk(61440, 'x');
    std::size_t total = 0;
    std::uint16_t n;
    while ((n = dos_write(fd, chunk.data(), static_cast<std::uint16_t>(chunk.size()))) ==
           chunk.size())
        total += n;
    ASSERT_NE(n, DOS_IO_FAILED) << "the write that runs out of room returns what it put";
    total += n;
    EXPECT_EQ(dos_write(fd, chunk.data(), 1), DOS_IO_FAILED);
    EXPECT_EQ(dos_write(fd, chunk.data(), 1), DOS_IO_FAILED);
    EXPECT_GT(total, 0u);

    // Full: no cluster left, and the figures say so.
    std::uint16_t avail = 1, clusters, sectors, bytes;
    ASSERT_EQ(dos_get_free_space(0, &avail, &clusters, &sectors, &bytes), 0);
    EXPECT_EQ(avail, 0);

    // The unfinished copy never had a name, and closing it gives its room back.
    EXPECT_FALSE(host_exists(small + "/BIG.BIN"));
    EXPECT_EQ(dos_close(fd), 0);
    EXPECT_EQ(dos_disk_reset(), 0);
    EXPECT_FALSE(host_exists(small + "/BIG.BIN"));
    ASSERT_EQ(dos_get_free_space(0, &avail, &clusters, &sectors, &bytes), 0);
    EXPECT_GT(avail, 0);
}

// Room that an older copy holds is made real when a write runs out of it: the decision counted
// it as free.
TEST_F(host_files, full_disk_frees_the_room_of_the_copy_being_replaced)
{
    std::string small, why;
    if (!mount_tmpfs("SMALL", "256k", small, why))
        GTEST_SKIP() << why;
    use_drive_c(small);
    write_host_file(small + "/OLD.BIN", std::string(150000, 'o'));
    write_host_file(small + "/SRC.BIN", std::string(150000, 'n'));
    int fd = dos_open_write_truncate("C:\\OLD.BIN");
    ASSERT_GE(fd, 0);
    std::string chunk(50000, 'n');
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(dos_write(fd, chunk.data(), 50000), 50000) << "write " << i;
    EXPECT_EQ(dos_close(fd), 0);
    EXPECT_EQ(dos_disk_reset(), 0);
    EXPECT_EQ(read_host_file(small + "/OLD.BIN"), std::string(150000, 'n'));
}

// A source that grew while it was copied no longer fits where its size at open did: the older
// copy keeps its room and its bytes, and the write fails.
TEST_F(host_files, full_disk_keeps_the_older_copy_for_a_source_that_grew)
{
    std::string small, why;
    if (!mount_tmpfs("GROWN", "256k", small, why))
        GTEST_SKIP() << why;
    use_drive_c(small);
    write_host_file(small + "/OLD.BIN", std::string(60000, 'o'));
    write_host_file(small + "/SRC.BIN", std::string(60000, 'n'));
    int from = dos_open_read("C:\\SRC.BIN");
    ASSERT_GE(from, 0);
    {
        std::ofstream grow(small + "/SRC.BIN", std::ios::app | std::ios::binary);
        grow << std::string(90000, 'g');
    }
    int fd = dos_open_write_truncate("C:\\OLD.BIN");
    ASSERT_GE(fd, 0);
    std::string chunk(10000, 'n');
    bool failed = false;
    for (int i = 0; i < 6 && !failed; ++i)
        failed = dos_write(fd, chunk.data(), 10000) != 10000;
    EXPECT_TRUE(failed);
    EXPECT_EQ(dos_close(fd), 0);
    EXPECT_EQ(dos_close(from), 0);
    dos_disk_reset();
    EXPECT_EQ(read_host_file(small + "/OLD.BIN"), std::string(60000, 'o'));
}

TEST_F(host_files, free_space_matches_statvfs)
{
    std::string small, why;
    if (!mount_tmpfs("SPACE", "1m", small, why))
        GTEST_SKIP() << why;
    use_drive_c(small);
    write_host_file(small + "/HALF.BIN", std::string(300000, 'y'));
    struct statvfs vfs;
    ASSERT_EQ(statvfs(small.c_str(), &vfs), 0);
    std::uint64_t free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;

    for (int drive : {0, 3}) {
        std::uint16_t avail, clusters, sectors, bytes;
        ASSERT_EQ(dos_get_free_space(drive, &avail, &clusters, &sectors, &bytes), 0);
        std::uint64_t cluster = std::uint64_t{sectors} * bytes;
        EXPECT_EQ(avail * cluster, free_bytes - free_bytes % cluster);
        EXPECT_LE(avail, clusters);
    }
}

TEST_F(host_files, bad_drive_free_space_fills_nothing)
{
    std::uint16_t avail = 7, clusters = 7, sectors = 7, bytes = 7;
    EXPECT_NE(dos_get_free_space(17, &avail, &clusters, &sectors, &bytes), 0);
    EXPECT_EQ(avail + clusters + sectors + bytes, 28);
}

// A new copy has no name until it is whole and flushed; the older copy it replaces stays whole
// until then, and a failed copy leaves it alone even when the program deletes the name.
TEST_F(host_files, copies_appear_only_when_whole)
{
    write_host_file(host("OLD.TXT"), "old");
    int fd = dos_create("C:\\NEW.TXT");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dos_write(fd, "new", 3), 3);
    EXPECT_FALSE(host_exists(host("NEW.TXT")));
    int over = dos_open_write_truncate("C:\\OLD.TXT");
    ASSERT_GE(over, 0);
    ASSERT_EQ(dos_write(over, "newer", 5), 5);
    EXPECT_EQ(read_host_file(host("OLD.TXT")), "old");
    EXPECT_EQ(dos_close(fd), 0);
    EXPECT_EQ(dos_close(over), 0);
    // Already there for the program, not yet for anyone else.
    EXPECT_TRUE(dos_exists("C:\\NEW.TXT"));
    std::uint32_t size = 0, time = 0;
    ASSERT_EQ(dos_file_status("C:\\OLD.TXT", &size, &time), 0);
    EXPECT_EQ(size, 5u);
    EXPECT_FALSE(host_exists(host("NEW.TXT")));
    EXPECT_EQ(dos_disk_reset(), 0);
    EXPECT_EQ(read_host_file(host("NEW.TXT")), "new");
    EXPECT_EQ(read_host_file(host("OLD.TXT")), "newer");

    // A read that fails leaves the copy unfinished: dropped, and the older copy survives the
    // delete that follows.
    int again = dos_open_write_truncate("C:\\OLD.TXT");
    ASSERT_GE(again, 0);
    dos_write(again, "x", 1);
    char buf[4];
    ASSERT_EQ(dos_read(-1, buf, sizeof buf), DOS_IO_FAILED);
    dos_close(again);
    EXPECT_EQ(dos_delete("C:\\OLD.TXT"), 0);
    EXPECT_EQ(dos_disk_reset(), 0);
    EXPECT_EQ(read_host_file(host("OLD.TXT")), "newer");
}

TEST_F(host_files, disk_reset_syncs_what_was_written)
{
    EXPECT_EQ(dos_disk_reset(), 0);  // nothing written yet
    int fd = dos_create("C:\\F.TXT");
    ASSERT_GE(fd, 0);
    dos_write(fd, "x", 1);
    dos_close(fd);
    EXPECT_EQ(dos_disk_reset(), 0);
}

// A terminating signal in the middle of a copy: the child dies of the signal, its incomplete copy
// is gone, a finished one (reported, not yet named) gets its name.
TEST_F(host_files, terminating_signal_deletes_the_copy_in_progress)
{
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM}) {
        SCOPED_TRACE(sig);
        std::remove(host("DONE.TXT").c_str());
        write_host_file(host("SRC.TXT"), "data");
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            dos_set_interrupt_routine(nullptr);
            copy("C:\\SRC.TXT", "C:\\DONE.TXT", false);
            int fd = dos_create("C:\\PART.TXT");
            if (fd < 0 || dos_write(fd, "da", 2) != 2)
                _exit(10);
            kill(getpid(), sig);
            _exit(11);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_FALSE(host_exists(host("PART.TXT")));
        EXPECT_EQ(read_host_file(host("DONE.TXT")), "data");
    }
}

std::vector<std::string> listed(const char *pattern)
{
    std::vector<std::string> out;
    find_record rec;
    for (int r = dos_find_first(pattern, 0, &rec); r == 0; r = dos_find_next(&rec))
        out.push_back(rec.name);
    return out;
}

// A batch's names reach the cached listing together. New plain names are listed as
// themselves; a replaced file whose host name is not its DOS name (a long name, a lower-case
// one) keeps that name and its DOS name, wherever it falls in the batch.
TEST_F(host_files, names_of_one_batch_are_listed_as_they_are_on_the_host)
{
    write_host_file(host("SRC.TXT"), "data");
    write_host_file(host("report for march.text"), "old");
    write_host_file(host("b.txt"), "old");
    std::vector<std::string> before = listed("*.*");
    std::string alias;
    for (const std::string &name : before)
        if (name.find('~') != std::string::npos)
            alias = name;
    ASSERT_FALSE(alias.empty());
    std::string alias_path = "C:\\" + alias;
    for (const char *target : {"C:\\A1.TXT", alias_path.c_str(), "C:\\A2.TXT", "C:\\B.TXT",
                               "C:\\A3.TXT"})
        copy("C:\\SRC.TXT", target, false);
    ASSERT_EQ(dos_disk_reset(), 0);

    std::vector<std::string> want = {"A1.TXT", "A2.TXT", "A3.TXT", "B.TXT", alias, "SRC.TXT"};
    std::sort(want.begin(), want.end());
    std::vector<std::string> got = listed("*.*");
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(read_host_file(host("report for march.text")), "data");
    EXPECT_EQ(read_host_file(host("b.txt")), "data");
    EXPECT_FALSE(host_exists(host("B.TXT")));
    EXPECT_FALSE(host_exists(host(alias.c_str())));
}

// Batches are flushed on a thread that a child of fork does not inherit, with a lock the child
// may find held: a child that copies after its parent did must still flush and name every copy
// (the alarm turns a hang into a failure).
TEST_F(host_files, child_of_fork_flushes_and_names_its_own_batches)
{
    write_host_file(host("SRC.TXT"), "data");
    auto copy_many = [this](const char *prefix) {
        for (int i = 0; i < 600; ++i) {
            std::string name = "C:\\" + std::string(prefix) + std::to_string(i) + ".TXT";
            copy("C:\\SRC.TXT", name.c_str(), false);
        }
    };
    copy_many("P");  // the parent's batches: a flush may be under way at the fork
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(60);
        copy_many("K");
        if (dos_disk_reset() != 0)
            _exit(10);
        for (int i = 0; i < 600; ++i)
            if (read_host_file(host(("K" + std::to_string(i) + ".TXT").c_str())) != "data")
                _exit(11);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(dos_disk_reset(), 0);
    EXPECT_EQ(read_host_file(host("P599.TXT")), "data");
}

int routine_runs = 0;
void count_routine()
{
    ++routine_runs;
}

// Ctrl-C only notes the press; file reads and writes run the routine, once, and the key is then
// ignored.
TEST_F(host_files, interrupt_key_runs_the_routine_at_the_next_read_or_write)
{
    write_host_file(host("SRC.TXT"), "data");
    int in = dos_open_read("C:\\SRC.TXT");
    int out = dos_create("C:\\DST.TXT");
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    char buf[8];
    for (bool reading : {true, false}) {
        routine_runs = 0;
        dos_set_interrupt_routine(count_routine);
        raise(SIGINT);
        EXPECT_EQ(routine_runs, 0);
        if (reading)
            dos_read(in, buf, sizeof buf);
        else
            dos_write(out, "x", 1);
        EXPECT_EQ(routine_runs, 1);
        raise(SIGINT);  // ignored from now on
        dos_read(in, buf, sizeof buf);
        EXPECT_EQ(routine_runs, 1);
    }
    dos_close(in);
    dos_close(out);
    host_reset_interrupt();
}

}  // namespace
