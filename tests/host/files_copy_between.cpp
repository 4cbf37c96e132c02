// Copies between handles on real files: what the kernel moves, where it refuses and the reads
// and writes take over, and the checks a read and a write make still made.
#include "services_fixture.h"

#include <csignal>
#include <fstream>
#include <vector>

#include <fcntl.h>

using namespace services_test;

namespace {

std::string pattern(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 13 + i / 4093);
    return s;
}

class host_copy_between : public scratch_drive {
protected:
    std::string host(const char *name) const { return dir + "/" + name; }

    // Moves from in to out in steps of count until the end, a failure or a refusal; what the
    // last call said, and the bytes moved.
    int move_all(int in, int out, std::uint32_t count, std::uint64_t &moved)
    {
        for (;;) {
            std::uint32_t got = 1, put = 1;
            int rc = dos_copy_between(in, out, count, &got, &put);
            if (rc != DOS_COPY_MOVED || got == 0)
                return rc;
            EXPECT_EQ(put, got);
            moved += got;
        }
    }

    // Stamps, closes and publishes the copy.
    void finish(int in, int out)
    {
        std::uint16_t date, time;
        ASSERT_EQ(dos_get_file_time(in, &date, &time), 0);
        ASSERT_EQ(dos_set_file_time(out, date, time), 0);
        EXPECT_EQ(dos_close(in), 0);
        EXPECT_EQ(dos_close(out), 0);
        EXPECT_EQ(dos_disk_reset(), 0);
    }
};

int routine_runs = 0;
void count_routine()
{
    ++routine_runs;
}

// Past the writeback step, and ending in a short step: the copy is whole and carries its
// source's stamp.
TEST_F(host_copy_between, moves_a_long_file_whole)
{
    const std::string content = pattern((9u << 20) + 12345);
    write_host_file(host("SRC.BIN"), content);
    int in = dos_open_read("C:\\SRC.BIN");
    int out = dos_create("C:\\DST.BIN");
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    std::uint64_t moved = 0;
    EXPECT_EQ(move_all(in, out, 4u << 20, moved), DOS_COPY_MOVED);
    EXPECT_EQ(moved, content.size());
    finish(in, out);
    EXPECT_EQ(read_host_file(host("DST.BIN")), content);
}

// Refused: nothing moved, and the handles read and write from where they were.
TEST_F(host_copy_between, refusals_leave_both_handles_where_they_were)
{
    struct row {
        const char *what;
        bool verify;          // --verify needs the bytes for its digest
        bool other_fs;        // the target on another filesystem
        bool two_reads;       // the target handle open for reading
    };
    const row rows[] = {
        {"under verify", true, false, false},
        {"another filesystem", false, true, false},
        {"no write handle", false, false, true},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.what);
        host_reset_for_tests();
        std::string target_dir = dir;
        if (c.other_fs) {
            std::string why;
            if (!mount_tmpfs("OTHER", "1m", target_dir, why)) {
                ADD_FAILURE() << why;
                continue;
            }
        }
        std::string table = "C=" + dir + (c.other_fs ? ";D=" + target_dir : "");
        std::string error;
        ASSERT_EQ(host_reset_drives(table.c_str(), dir.c_str(), error), 0) << error;
        const char *target = c.other_fs ? "D:\\DST.TXT" : "C:\\DST.TXT";
        dos_set_verify(c.verify);
        write_host_file(host("SRC.TXT"), "source bytes");
        int in = dos_open_read("C:\\SRC.TXT");
        int out = c.two_reads ? dos_open_read("C:\\SRC.TXT") : dos_create(target);
        ASSERT_GE(in, 0);
        ASSERT_GE(out, 0);
        std::uint32_t got = 7, put = 7;
        EXPECT_EQ(dos_copy_between(in, out, 4, &got, &put), DOS_COPY_REFUSED);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(put, 0u);
        char buf[16];
        ASSERT_EQ(dos_read(in, buf, sizeof buf), 12);
        EXPECT_EQ(std::string(buf, 12), "source bytes");
        if (!c.two_reads) {
            ASSERT_EQ(dos_write(out, buf, 12), 12);
            finish(in, out);
            EXPECT_EQ(read_host_file(target_dir + "/DST.TXT"), "source bytes");
        } else {
            dos_close(in);
            dos_close(out);
        }
        dos_set_verify(false);
    }
}

// A source changed while it was moved is moved once more from the start; a second change fails
// as a read, and the copy never gets its name.
TEST_F(host_copy_between, changed_source_begins_again_once)
{
    for (int changes : {1, 2}) {
        SCOPED_TRACE(changes);
        host_reset_for_tests();
        std::remove(host("DST.BIN").c_str());
        write_host_file(host("SRC.BIN"), pattern(300000));
        int in = dos_open_read("C:\\SRC.BIN");
        int out = dos_create("C:\\DST.BIN");
        ASSERT_GE(in, 0);
        ASSERT_GE(out, 0);
        std::uint32_t got = 0, put = 0;
        ASSERT_EQ(dos_copy_between(in, out, 100000, &got, &put), DOS_COPY_MOVED);
        ASSERT_EQ(got, 100000u);
        std::string changed = pattern(250000) + "changed";
        {
            std::ofstream(host("SRC.BIN"), std::ios::binary | std::ios::trunc) << changed;
        }
        std::uint64_t moved = 0;
        if (changes == 1) {
            EXPECT_EQ(move_all(in, out, 100000, moved), DOS_COPY_MOVED);
            finish(in, out);
            EXPECT_EQ(read_host_file(host("DST.BIN")), changed);
            continue;
        }
        // Changed again once the copy began anew (it has moved more than the new size):
        // caught at its end.
        for (moved = got; moved <= changed.size(); moved += got) {
            ASSERT_EQ(dos_copy_between(in, out, 100000, &got, &put), DOS_COPY_MOVED);
            ASSERT_GT(got, 0u);
        }
        {
            std::ofstream(host("SRC.BIN"), std::ios::binary | std::ios::app) << "again";
        }
        EXPECT_EQ(move_all(in, out, 100000, moved), DOS_COPY_READ_FAILED);
        dos_close(in);
        dos_close(out);
        EXPECT_EQ(dos_disk_reset(), 0);
        EXPECT_FALSE(host_exists(host("DST.BIN")));
    }
}

// The disk fills while the kernel moves: refused from there, and the write that follows makes
// the room the older copy holds, as it does for a copy written all the way.
TEST_F(host_copy_between, full_disk_hands_over_to_the_write_that_makes_room)
{
    std::string small, why;
    if (!mount_tmpfs("SMALL", "256k", small, why))
        GTEST_SKIP() << why;
    use_drive_c(small);
    write_host_file(small + "/OLD.BIN", std::string(150000, 'o'));
    const std::string content = pattern(100000);
    write_host_file(small + "/SRC.BIN", content);
    int in = dos_open_read("C:\\SRC.BIN");
    int out = dos_open_write_truncate("C:\\OLD.BIN");
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    std::uint64_t moved = 0;
    ASSERT_EQ(move_all(in, out, 1u << 20, moved), DOS_COPY_REFUSED);
    EXPECT_LT(moved, content.size());
    std::vector<char> buf(61440);
    for (;;) {
        std::uint16_t n = dos_read(in, buf.data(), static_cast<std::uint16_t>(buf.size()));
        ASSERT_NE(n, DOS_IO_FAILED);
        if (n == 0)
            break;
        ASSERT_EQ(dos_write(out, buf.data(), n), n);
    }
    finish(in, out);
    EXPECT_EQ(read_host_file(small + "/OLD.BIN"), content);
}

TEST_F(host_copy_between, interrupt_key_runs_the_routine_before_a_move)
{
    write_host_file(host("SRC.TXT"), "data");
    int in = dos_open_read("C:\\SRC.TXT");
    int out = dos_create("C:\\DST.TXT");
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    routine_runs = 0;
    dos_set_interrupt_routine(count_routine);
    raise(SIGINT);
    std::uint32_t got = 0, put = 0;
    dos_copy_between(in, out, 4, &got, &put);
    EXPECT_EQ(routine_runs, 1);
    dos_close(in);
    dos_close(out);
    host_reset_interrupt();
}

}  // namespace
