// Records kept out of memory: whatever the temporary directory does (takes them, fills up
// part way, is not there), every record comes back whole and in order, and nothing after.
#include "spill.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <unistd.h>

namespace {

// Writes forty length-prefixed records to a host_spill and reads them back twice, for a usable
// TMPDIR, a small tmpfs that fills up and a path that does not exist. The expected bytes are
// rebuilt from the record's index, so no copy is kept for comparison. TMPDIR is set before
// host_spill_begin in each case, and the caller's value is put back at the end.
enum class temp_dir { usable, fills_up, missing };

struct spill_case {
    const char *what;
    temp_dir dir;
};

// Size and bytes follow from i alone: record 0 has 1 byte, record 1 has 7920, record 19 has 1 +
// 150461 % 150000 = 462. The first byte moves on by 31 per record, so swapped records do not
// compare equal.
std::string record(std::size_t i)
{
    // Sizes from a byte to beyond a buffer, so that records straddle the file's end and the
    // buffers' edges.
    std::size_t size = 1 + (i * 7919) % 150000;
    std::string r(size, '\0');
    for (std::size_t k = 0; k < size; ++k)
        r[k] = static_cast<char>(i * 31 + k);
    return r;
}

TEST(host_spill, every_record_comes_back_in_order_wherever_it_was_kept)
{
    const spill_case cases[] = {
        {"an unnamed file in TMPDIR", temp_dir::usable},
        {"TMPDIR full part way: the rest in memory", temp_dir::fills_up},
        {"TMPDIR missing: /tmp", temp_dir::missing},
    };
    char top[] = "/tmp/tvx-spill-XXXXXX";
    ASSERT_NE(mkdtemp(top), nullptr);
    const char *was = std::getenv("TMPDIR");
    // Copied because setenv may invalidate the pointer; later was is only tested for null.
    std::string saved = was != nullptr ? was : "";
    for (const spill_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = std::string(top) + (c.dir == temp_dir::missing ? "/none" : "");
        bool mounted = false;
        if (c.dir == temp_dir::fills_up) {
            // Records 0 to 7 hold 221740 bytes; the 63353 of record 8 go past the 262144 available
            // here.
            if (mount("tvxtest", top, "tmpfs", 0, "size=256k") != 0) {
                std::printf("no tmpfs here (%s): the full case is left out\n", std::strerror(errno));
                continue;
            }
            mounted = true;
        }
        setenv("TMPDIR", dir.c_str(), 1);
        host_spill s;
        host_spill_begin(s);
        EXPECT_TRUE(host_spill_empty(s));
        constexpr std::size_t records = 40;
        for (std::size_t i = 0; i < records; ++i) {
            std::string r = record(i);
            std::uint32_t size = static_cast<std::uint32_t>(r.size());
            host_spill_add(s, &size, sizeof size);
            host_spill_add(s, r.data(), r.size());
        }
        EXPECT_FALSE(host_spill_empty(s));
        if (c.dir == temp_dir::fills_up) {
            EXPECT_TRUE(s.in_memory);
            EXPECT_GT(s.in_file, 0u);
        }
        host_spill_reader reader;
        host_spill_reader_begin(reader);
        // The second pass shows that reading uses nothing up and that a rewind starts again at
        // record 0.
        for (int pass = 0; pass < 2; ++pass) {
            host_spill_rewind(reader);
            for (std::size_t i = 0; i < records; ++i) {
                std::uint32_t size = 0;
                ASSERT_TRUE(host_spill_read(s, reader, &size, sizeof size)) << i;
                std::string got(size, '\0');
                ASSERT_TRUE(host_spill_read(s, reader, got.data(), size)) << i;
                ASSERT_EQ(got, record(i)) << i;
            }
            char more;
            EXPECT_FALSE(host_spill_read(s, reader, &more, 1));
        }
        // Must come before umount, which fails as busy while a file there is open.
        host_spill_clear(s);
        EXPECT_TRUE(host_spill_empty(s));
        if (mounted)
            umount(top);
    }
    if (was != nullptr)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    rmdir(top);
}

}  // namespace
