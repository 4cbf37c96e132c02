// The attribute word of a file on an SMB share (user.cifs.dosattrib, as the cifs client shows
// it): the bytes the share's row of the attribute stores writes, tried on a local file that
// takes user extended attributes, where the word is kept as written.
#include "drive_fixture.h"
#include "attrib/attrib.h"
#include "attrib/stores.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

using drive_test::scratch_tree;

constexpr std::uint32_t kNoWord = 0xDEADBEEF;

// The word as the server keeps it: 4 bytes, little-endian.
std::string le(std::uint32_t w)
{
    return {static_cast<char>(w), static_cast<char>(w >> 8), static_cast<char>(w >> 16),
            static_cast<char>(w >> 24)};
}

class share_word : public scratch_tree {
protected:
    const host_attr_store &store = host_store_of(host_store_id::share_word);

    // A file whose word is w; false (the test skips) where the directory keeps no user xattrs.
    bool with_word(const std::string &rel, std::uint32_t w)
    {
        file(rel, "x");
        std::string v = le(w);
        return setxattr(at(rel).c_str(), HOST_CIFS_ATTRIB, v.data(), v.size(), 0) == 0;
    }
    std::string raw(const std::string &rel)
    {
        char buf[16];
        ssize_t n = getxattr(at(rel).c_str(), HOST_CIFS_ATTRIB, buf, sizeof buf);
        return n < 0 ? "<none>" : std::string(buf, static_cast<std::size_t>(n));
    }
};

// A change of the four bits writes the server's word little-endian, keeps the server's other
// bits, and sends a word of none of them as "normal" (0x80): SMB reads 0 as "leave as is".
TEST_F(share_word, a_change_writes_the_word_little_endian_and_none_as_normal)
{
    struct row {
        const char *what;
        std::uint32_t before;
        std::uint16_t attrib;
        std::uint32_t after;
        bool changed;
    } rows[] = {
        {"archive set on a normal file", 0x80, ATTR_ARCHIVE, 0x20, true},
        {"read-only and hidden added", 0x20, ATTR_ARCHIVE | ATTR_READ_ONLY | ATTR_HIDDEN, 0x23,
         true},
        {"the server's own bits kept (compressed, not indexed)", 0x2820, ATTR_SYSTEM, 0x2804,
         true},
        {"every bit cleared: normal", 0x27, 0, 0x80, true},
        {"the server's own bits alone stay as they are", 0x2021, 0, 0x2000, true},
        {"nothing to change", 0x22, ATTR_ARCHIVE | ATTR_HIDDEN, 0x22, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        if (!with_word("F.TXT", r.before))
            GTEST_SKIP() << "no user extended attributes here: " << std::strerror(errno);
        host_attr_change change{};
        ASSERT_TRUE(store.write(at("F.TXT").c_str(), r.attrib, change));
        EXPECT_FALSE(change.failed);
        EXPECT_EQ(raw("F.TXT"), le(r.after));
        std::uint32_t read = kNoWord;
        ASSERT_TRUE(store.read(host_attr_place{at("F.TXT").c_str()}, read));
        EXPECT_EQ(read, r.after);
    }
}

// A new copy's archive bit, and the bits of the older copy it succeeds: hidden and read-only
// only once the copy is named (the word for then), the others at once.
TEST_F(share_word, a_new_copy_gets_archive_and_its_successor_the_bits_after_its_name)
{
    struct row {
        const char *what;
        std::uint32_t created;  // the word the server gives the temporary
        std::uint32_t carried;  // the older copy's bits
        std::uint32_t now;      // written at once
        std::uint32_t named;    // the word for after the name; 0: none
    } rows[] = {
        {"archive alone", 0x80, ATTR_ARCHIVE, 0x20, 0},
        {"system at once", 0x20, ATTR_ARCHIVE | ATTR_SYSTEM, 0x24, 0},
        {"hidden after the name", 0x20, ATTR_ARCHIVE | ATTR_HIDDEN, 0x20, 0x22},
        {"read-only after the name", 0x80, ATTR_READ_ONLY, 0x80, 0x01},
        {"all four on a temporary the server shows hidden for its dot", 0x22,
         ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_ARCHIVE, 0x24, 0x27},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        if (!with_word(".T.TMP", r.created))
            GTEST_SKIP() << "no user extended attributes here: " << std::strerror(errno);
        int fd = ::open(at(".T.TMP").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        std::uint32_t after = 0;
        int error = -1;
        ASSERT_TRUE(store.take_over(fd, r.carried, &after, &error));
        EXPECT_EQ(error, 0);
        EXPECT_EQ(raw(".T.TMP"), le(r.now));
        EXPECT_EQ(after, r.named);
        if (after != 0) {
            EXPECT_EQ(host_set_share_word(fd, after), 0);
            EXPECT_EQ(raw(".T.TMP"), le(r.named));
        }
        ::close(fd);
    }
    // A new file, no older copy: the archive bit is set, the rest kept.
    ASSERT_TRUE(with_word("N.TXT", 0x80));
    int fd = ::open(at("N.TXT").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    int error = -1;
    ASSERT_TRUE(store.mark_new(fd, &error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(raw("N.TXT"), le(0x20));
    ::close(fd);
}

}  // namespace
