// Read-back of the copies: a copy the medium does not give back as written is reported, counted
// as lost and never left under its name looking current.
#include "services_fixture.h"

#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

using namespace services_test;

namespace {

std::string pattern(std::size_t size, unsigned seed)
{
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 131 + seed) ^ (i >> 9));
    return s;
}

// The digest must not depend on how the bytes were cut into writes, and must see every byte.
TEST(host_digest, pieces_do_not_matter_and_every_byte_counts)
{
    for (std::size_t size : {0u, 1u, 31u, 32u, 33u, 95u, 200u}) {
        std::string data = pattern(size, 3);
        host_digest whole;
        host_digest_begin(whole);
        host_digest_add(whole, data.data(), data.size());
        std::uint64_t value = host_digest_value(whole);
        for (std::size_t cut = 0; cut <= size; ++cut) {
            host_digest parts;
            host_digest_begin(parts);
            host_digest_add(parts, data.data(), cut);
            host_digest_add(parts, data.data() + cut, 1 < size - cut ? 1 : size - cut);
            if (cut + 1 < size)
                host_digest_add(parts, data.data() + cut + 1, size - cut - 1);
            EXPECT_EQ(host_digest_value(parts), value) << size << " cut at " << cut;
        }
        for (std::size_t at = 0; at < size; ++at) {
            std::string changed = data;
            changed[at] ^= 0x20;
            host_digest d;
            host_digest_begin(d);
            host_digest_add(d, changed.data(), changed.size());
            EXPECT_NE(host_digest_value(d), value) << size << " byte " << at;
        }
        // A trailing zero byte is a different file.
        std::string longer = data + '\0';
        host_digest d;
        host_digest_begin(d);
        host_digest_add(d, longer.data(), longer.size());
        EXPECT_NE(host_digest_value(d), value) << size;
    }
}

class host_verify : public scratch_drive {
protected:
    std::string host(const char *name) const { return dir + "/" + name; }

    // Writes content to the DOS path in pieces of an odd size, stamped like SRC's time, and
    // closes it: complete, in the batch, not named yet.
    void write_copy(const char *path, const std::string &content)
    {
        int out = dos_create(path);
        ASSERT_GE(out, 0);
        for (std::size_t at = 0; at < content.size(); at += 7777) {
            std::uint16_t n = static_cast<std::uint16_t>(std::min<std::size_t>(7777, content.size() - at));
            ASSERT_EQ(dos_write(out, content.data() + at, n), n);
        }
        ASSERT_EQ(dos_set_file_time(out, stamp.date, stamp.time), 0);
        EXPECT_EQ(dos_close(out), 0);
    }

    // Copies C:\SRC.BIN to C:\DST.BIN as the DOS logic does: read, written, closed.
    void copy_source()
    {
        int in = dos_open_read("C:\\SRC.BIN");
        ASSERT_GE(in, 0);
        int out = dos_create("C:\\DST.BIN");
        ASSERT_GE(out, 0);
        std::vector<char> buf(61440);
        for (std::uint16_t n; (n = dos_read(in, buf.data(), 61440)) != 0;) {
            ASSERT_NE(n, DOS_IO_FAILED);
            ASSERT_EQ(dos_write(out, buf.data(), n), n);
        }
        dos_close(in);
        dos_close(out);
    }

    // Changes one byte of what the file at host_path holds, behind the program's back: through
    // a descriptor of the test's own, as a medium that gives back other bytes would.
    static void garble(const std::string &host_path, off_t at)
    {
        int fd = open(host_path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << host_path;
        char c = '\x5a';
        ASSERT_EQ(pwrite(fd, &c, 1, at), 1);
        close(fd);
    }

    // The pending copy's own file, as the program finds it before its name.
    static std::string pending_file(const char *path)
    {
        host_target t;
        EXPECT_EQ(host_resolve(path, t), 0);
        EXPECT_GE(t.pending, 0) << path;
        return t.host;
    }

    dos_stamp stamp{0x5A21, 0x6000};  // 2025-01-01 12:00
};

enum class garbled { never, before_naming, after_naming };

struct verify_case {
    const char *what;
    bool verify;
    bool older_copy;    // an older copy holds the name
    garbled when;
    bool kept;          // the new copy is there under its name at the end
    std::uint32_t lost; // reported lost
};

// Before its name the copy is read back after its batch's flush; after its name, at the last
// disk reset. Without the flag nothing is read back.
TEST_F(host_verify, a_copy_that_reads_back_otherwise_is_lost_and_not_current)
{
    const verify_case cases[] = {
        {"passes, in odd pieces across the read buffer", true, false, garbled::never, true, 0},
        {"garbled before its name: never named", true, false, garbled::before_naming, false, 1},
        {"garbled before its name: older copy kept", true, true, garbled::before_naming, false, 1},
        {"garbled after its name: removed at the end", true, true, garbled::after_naming, false, 1},
        {"not asked: nothing read back", false, false, garbled::before_naming, true, 0},
    };
    const std::string content = pattern((1u << 20) + 40001, 9);
    for (const verify_case &c : cases) {
        SCOPED_TRACE(c.what);
        host_reset_for_tests();
        std::remove(host("DST.BIN").c_str());
        if (c.older_copy) {
            write_host_file(host("DST.BIN"), "older");
            struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
            utimensat(AT_FDCWD, host("DST.BIN").c_str(), old, 0);
        }
        dos_set_verify(c.verify);
        write_copy("C:\\DST.BIN", content);
        if (c.when == garbled::before_naming)
            garble(pending_file("C:\\DST.BIN"), 1 << 20);
        testing::internal::CaptureStderr();
        int published = host_publish_copies();
        if (c.when == garbled::after_naming) {
            EXPECT_EQ(published, 0);
            EXPECT_EQ(read_host_file(host("DST.BIN")), content);
            garble(host("DST.BIN"), 5);
        }
        int reset = dos_disk_reset();
        std::string err = testing::internal::GetCapturedStderr();
        std::uint32_t lost = dos_lost_copies();
        EXPECT_EQ(lost, c.lost);
        EXPECT_EQ(published != 0 || reset != 0, c.lost != 0);
        if (c.lost != 0) {
            EXPECT_NE(err.find("Couldn't write target C:\\DST.BIN: it does not read back as "
                               "written; it is not backed up\n"),
                      std::string::npos)
                << err;
        }
        if (c.kept) {
            EXPECT_EQ(read_host_file(host("DST.BIN")).size(), content.size());
        } else if (c.older_copy && c.when == garbled::before_naming) {
            EXPECT_EQ(read_host_file(host("DST.BIN")), "older");
        } else {
            EXPECT_FALSE(host_exists(host("DST.BIN")));
        }
    }
}

// The read-back compares a copy's length with the size its source had at its open: a copy that
// reads back as written but ends short of its source is lost, and its older copy stays.
TEST_F(host_verify, a_copy_short_of_its_source_is_lost_though_it_reads_back_as_written)
{
    const std::string content = pattern(100000, 3);
    for (std::size_t written : {content.size(), std::size_t{60000}}) {
        SCOPED_TRACE(written);
        write_host_file(host("SRC.BIN"), content);
        write_host_file(host("DST.BIN"), "older");
        struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        utimensat(AT_FDCWD, host("DST.BIN").c_str(), old, 0);
        host_reset_for_tests();
        dos_set_verify(true);
        int in = dos_open_read("C:\\SRC.BIN");
        ASSERT_GE(in, 0);
        int out = dos_open_write_truncate("C:\\DST.BIN");
        ASSERT_GE(out, 0);
        for (std::size_t at = 0; at < written; at += 50000) {
            auto n = static_cast<std::uint16_t>(std::min<std::size_t>(50000, written - at));
            ASSERT_EQ(dos_write(out, content.data() + at, n), n);
        }
        ASSERT_EQ(dos_set_file_time(out, stamp.date, stamp.time), 0);
        EXPECT_EQ(dos_close(in), 0);  // as the copy closes them: the source first
        EXPECT_EQ(dos_close(out), 0);
        testing::internal::CaptureStderr();
        host_publish_copies();
        dos_disk_reset();
        std::string err = testing::internal::GetCapturedStderr();
        bool whole = written == content.size();
        EXPECT_EQ(dos_lost_copies(), whole ? 0u : 1u) << err;
        EXPECT_TRUE(read_host_file(host("DST.BIN")) == (whole ? content : "older"));
    }
}

// Under the option a copy's line ends only once the run's last read-back is done: every line
// waits, and one whose copy was lost, before its name or after it, ends as a failed write.
// Without it the line ends at once.
TEST_F(host_verify, a_copy_line_waits_for_the_last_read_back_and_ends_as_its_copy_did)
{
    for (bool verify : {true, false}) {
        SCOPED_TRACE(verify ? "verify" : "no verify");
        host_reset_for_tests();
        for (const char *name : {"A.BIN", "B.BIN", "C.BIN"})
            std::remove(host(name).c_str());
        dos_set_verify(verify);
        const std::string content = pattern(90000, 5);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        for (const char *path : {"C:\\A.BIN", "C:\\B.BIN", "C:\\C.BIN"}) {
            dos_printf(DOS_STDOUT, "%s  ", path);
            write_copy(path, content);
            if (std::strcmp(path, "C:\\B.BIN") == 0)
                garble(pending_file(path), 7);
            dos_end_copy_line("Copied", "Couldn't write target");
        }
        EXPECT_EQ(host_publish_copies() != 0, verify);
        garble(host("C.BIN"), 11);
        host_flush_console();
        std::string before = testing::internal::GetCapturedStdout();
        std::string err_before = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(dos_disk_reset() != 0, verify);
        dos_printf(DOS_STDOUT, "summary\n");
        host_flush_console();
        std::string after = testing::internal::GetCapturedStdout();
        std::string err = err_before + testing::internal::GetCapturedStderr();
        if (verify) {
            EXPECT_EQ(before, "");
            EXPECT_EQ(after, "C:\\A.BIN  Copied\nC:\\B.BIN  Couldn't write target\n"
                             "C:\\C.BIN  Couldn't write target\nsummary\n");
            EXPECT_EQ(err, "Couldn't write target C:\\B.BIN: it does not read back as written; it is "
                           "not backed up\nCouldn't write target C:\\C.BIN: it does not read back "
                           "as written; it is not backed up\n");
            EXPECT_EQ(dos_lost_copies(), 2u);
        } else {
            EXPECT_EQ(before, "C:\\A.BIN  Copied\nC:\\B.BIN  Copied\nC:\\C.BIN  Copied\n");
            EXPECT_EQ(after, "summary\n");
            EXPECT_EQ(err, "");
        }
    }
}

// /A clears a source's archive bit once its copy is durable; read back, only once the copy has
// passed the run's last read-back too. A source changed after its read is not what its copy
// holds: its bit stays, though the copy stands.
TEST_F(host_verify, a_source_keeps_its_archive_bit_until_its_copy_reads_back_at_the_end)
{
    const struct {
        const char *name;
        bool spoiled;  // the copy garbled after its name: lost at the end
        bool changed;  // the source rewritten after its read, before the clear is due
    } cases[] = {
        {"reads back", false, false},
        {"spoiled after its name", true, false},
        {"source changed after its read", false, true},
    };
    for (const auto &c : cases) {
        const bool spoiled = c.spoiled;
        SCOPED_TRACE(c.name);
        host_reset_for_tests();
        std::remove(host("DST.BIN").c_str());
        dos_set_verify(true);
        write_host_file(host("SRC.BIN"), pattern(70000, 4));
        ASSERT_EQ(dos_set_attributes("C:\\SRC.BIN", ATTR_ARCHIVE), 0);
        ASSERT_NO_FATAL_FAILURE(copy_source());
        ASSERT_EQ(dos_set_attributes("C:\\SRC.BIN", 0), 0);
        EXPECT_EQ(host_publish_copies(), 0);
        if (spoiled)
            garble(host("DST.BIN"), 100);
        if (c.changed)
            write_host_file(host("SRC.BIN"), pattern(70001, 5));
        testing::internal::CaptureStderr();
        EXPECT_EQ(dos_disk_reset() != 0, spoiled);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(dos_lost_copies(), spoiled ? 1u : 0u);
        std::uint16_t attrib = 0;
        ASSERT_EQ(dos_get_attributes("C:\\SRC.BIN", &attrib), 0);
        EXPECT_EQ((attrib & ATTR_ARCHIVE) != 0, spoiled || c.changed);
        EXPECT_EQ(host_exists(host("DST.BIN")), !spoiled);
    }
}

// Without read-back, a clear asked for once the copy is durable is made at once, unless the
// source has changed since its read.
TEST_F(host_verify, a_clear_asked_after_the_copy_is_durable_spares_a_changed_source)
{
    for (bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "source changed after its read" : "source as read");
        host_reset_for_tests();
        std::remove(host("DST.BIN").c_str());
        dos_set_verify(false);
        write_host_file(host("SRC.BIN"), pattern(70000, 4));
        ASSERT_EQ(dos_set_attributes("C:\\SRC.BIN", ATTR_ARCHIVE), 0);
        ASSERT_NO_FATAL_FAILURE(copy_source());
        EXPECT_EQ(dos_disk_reset(), 0);  // named and flushed: durable
        if (changed)
            write_host_file(host("SRC.BIN"), pattern(70001, 5));
        ASSERT_EQ(dos_set_attributes("C:\\SRC.BIN", 0), 0);
        EXPECT_EQ(dos_disk_reset(), 0);
        std::uint16_t attrib = 0;
        ASSERT_EQ(dos_get_attributes("C:\\SRC.BIN", &attrib), 0);
        EXPECT_EQ((attrib & ATTR_ARCHIVE) != 0, changed);
        EXPECT_TRUE(host_exists(host("DST.BIN")));
    }
}

// A copy begun again (its source changed while it was read) is checked against what it holds
// in the end, not against the bytes of the first attempt too.
TEST_F(host_verify, a_copy_emptied_and_written_again_reads_back_as_its_last_bytes)
{
    dos_set_verify(true);
    write_host_file(host("SRC.BIN"), pattern(100000, 1));
    int in = dos_open_read("C:\\SRC.BIN");
    ASSERT_GE(in, 0);
    int out = dos_create("C:\\DST.BIN");
    ASSERT_GE(out, 0);
    std::vector<char> buf(30000);
    ASSERT_EQ(dos_read(in, buf.data(), 30000), 30000);
    ASSERT_EQ(dos_write(out, buf.data(), 30000), 30000);
    // The source changes under the copy: the next read begins the copy again.
    std::string changed = pattern(100000, 2);
    write_host_file(host("SRC.BIN"), changed);
    for (;;) {
        std::uint16_t n = dos_read(in, buf.data(), 30000);
        ASSERT_NE(n, DOS_IO_FAILED);
        if (n == 0)
            break;
        ASSERT_EQ(dos_write(out, buf.data(), n), n);
    }
    dos_close(in);
    dos_close(out);
    EXPECT_EQ(dos_disk_reset(), 0);
    EXPECT_EQ(dos_lost_copies(), 0u);
    EXPECT_EQ(read_host_file(host("DST.BIN")), changed);
}

}  // namespace
