// copy_file alone: each outcome, what it leaves in the target, and that nothing stays open or
// allocated whatever happened.
#include <functional>
#include <optional>

#include "copy/copy_file.h"
#include "dos_fixture.h"

namespace {

const char source[] = "C:\\SRC\\F.DAT";
const char target[] = "A:\\F.DAT";

std::string bytes(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

struct copy_case {
    const char *name;
    std::function<void()> setup;
    int outcome;
    bool target_exists;
    std::optional<std::string> target_data;  // checked when set
    bool stamped_like_source;                // the target carries the source's stamp
};

class CopyFile : public DosTest {
protected:
    void SetUp() override
    {
        DosTest::SetUp();
        sim::add_drive('A', {4, 1, 512});  // 2048 bytes
        sim::make_dir("C:\\SRC");
        sim::set_largest_block(4096);
    }
};

}  // namespace

TEST_F(CopyFile, EveryOutcomeAndWhatItLeaves)
{
    const copy_case cases[] = {
        {"missing target: created", [] { sim::make_file(source, bytes(1500), older); }, COPY_DONE,
         true, bytes(1500), true},
        {"empty source", [] { sim::make_file(source, "", older); }, COPY_DONE, true, "", true},
        {"several chunks",
         [] {
             sim::make_file(source, bytes(1000), older);
             sim::set_largest_block(64);
         },
         COPY_DONE, true, bytes(1000), true},
        {"existing target cut and rewritten",
         [] {
             sim::make_file(source, "new", newer);
             sim::make_file(target, bytes(1800), older);
         },
         COPY_DONE, true, "new", true},
        {"missing source: nothing created", [] {}, COPY_SOURCE_OPEN_FAILED, false, {}, false},
        {"read-only target left unchanged",
         [] {
             sim::make_file(source, "new", newer);
             sim::make_file(target, "old copy", older, ATTR_READ_ONLY);
         },
         COPY_TARGET_OPEN_FAILED, true, "old copy", false},
        {"target directory missing",
         [] { sim::make_file(source, "x", newer); },
         COPY_TARGET_OPEN_FAILED, false, {}, false},
        {"disk fills: short write",
         [] { sim::make_file(source, bytes(2500), older); },
         COPY_WRITE_FAILED, true, bytes(2048), true},
        {"disk fills: the next write fails",
         [] {
             sim::make_file(source, bytes(2500), older);
             sim::set_largest_block(512);
         },
         COPY_WRITE_FAILED, true, bytes(2048), true},
        {"disk fills part way through a step",
         [] {
             sim::make_file(source, bytes(2500), older);
             sim::set_largest_block(300);
         },
         COPY_WRITE_FAILED, true, bytes(2048), true},
        {"read fails at once",
         [] {
             sim::make_file(source, bytes(700), older);
             sim::fail_reads(source);
         },
         COPY_READ_FAILED, true, "", false},
        {"read fails part way",
         [] {
             sim::make_file(source, bytes(700), older);
             sim::set_largest_block(100);
             sim::fail_reads(source, 300);
         },
         COPY_READ_FAILED, true, bytes(300), false},
        {"stamp refused: a copy with its time of writing is no copy",
         [] {
             sim::make_file(source, bytes(200), older);
             sim::fail_stamps();
         },
         COPY_WRITE_FAILED, true, bytes(200), false},
        {"no memory at all",
         [] {
             sim::make_file(source, "x", older);
             sim::set_largest_block(0);
         },
         COPY_NO_MEMORY, false, {}, false},
        {"nothing allocatable below the largest block",
         [] {
             sim::make_file(source, "x", older);
             sim::set_largest_block(300);
             sim::set_alloc_limit(0);
         },
         COPY_NO_MEMORY, false, {}, false},
    };
    // A long file goes between the handles after its first read, as the host copies it; where
    // the host refuses, or stops part way, the buffer carries it: the outcome is the same.
    const std::optional<std::uint32_t> refusals[] = {std::nullopt, 0u, 1u};
    for (const auto &refused : refusals)
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(refused ? "copies between handles refused after " + std::to_string(*refused)
                             : std::string("copies between handles made"));
        SetUp();
        if (refused)
            sim::refuse_copies_between(*refused);
        c.setup();
        const char *to = std::string(c.name) == "target directory missing" ? "A:\\NO\\F.DAT"
                                                                            : target;
        EXPECT_EQ(copy_file(source, to), c.outcome);
        EXPECT_EQ(sim::open_handles(), 0u);
        EXPECT_EQ(sim::live_blocks(), 0u);
        EXPECT_EQ(sim::bad_frees(), 0u);
        EXPECT_EQ(copy_in_progress, nullptr);
        EXPECT_EQ(sim::exists(to), c.target_exists);
        if (c.target_data && sim::exists(to)) {
            EXPECT_EQ(sim::contents(to), *c.target_data);
        }
        if (c.stamped_like_source) {
            EXPECT_TRUE(same_stamp(sim::stamp_of(to), sim::stamp_of(source)));
        }
        if (c.outcome == COPY_NO_MEMORY || c.outcome == COPY_SOURCE_OPEN_FAILED) {
            EXPECT_TRUE(sim::changes().empty());
        }
        if (c.outcome == COPY_TARGET_OPEN_FAILED && c.target_exists) {
            EXPECT_TRUE(same_stamp(sim::stamp_of(to), older));
        }
    }
}

TEST_F(CopyFile, ChunkIsTheLargestBlockThatCanBeAllocated)
{
    // The heap claims 300 bytes but gives at most 100: the chunk steps down to 100.
    sim::make_file(source, bytes(250), older);
    sim::set_largest_block(300);
    sim::set_alloc_limit(100);
    std::size_t reads = sim::checks(sim::CHECK_FILE_READ);
    EXPECT_EQ(copy_file(source, target), COPY_DONE);
    EXPECT_EQ(sim::checks(sim::CHECK_FILE_READ) - reads, 4u);  // 100, 100, 50, then end of file
    EXPECT_EQ(sim::contents(target), bytes(250));
    EXPECT_EQ(sim::live_blocks(), 0u);

    // A heap that claims 61,440 bytes and gives 1,000: found in a few tries, not 60,000.
    sim::set_largest_block(61440);
    sim::set_alloc_limit(1000);
    std::size_t calls = sim::alloc_calls();
    reads = sim::checks(sim::CHECK_FILE_READ);
    EXPECT_EQ(copy_file(source, target), COPY_DONE);
    EXPECT_LE(sim::alloc_calls() - calls, 17u);
    EXPECT_EQ(sim::checks(sim::CHECK_FILE_READ) - reads, 2u);  // 250 bytes in one chunk, then end
    EXPECT_EQ(sim::live_blocks(), 0u);
}

// The steps between the handles grow on a quick medium; on a slow one they stay at the buffer's
// size, so the interrupt key is seen between them as often as between the buffer's reads.
TEST_F(CopyFile, StepsBetweenHandlesGrowOnlyWhileTheyAreQuick)
{
    struct row {
        const char *what;
        std::uint32_t read_ms;
        std::size_t reads;  // read checks for 100 chunks of 1,024 bytes
    };
    // Quick: one read, then 1,024 doubled six times (64,512 bytes), 36,864 left, the end.
    const row rows[] = {{"quick", 0, 9}, {"slow", 60, 101}};
    for (const row &c : rows) {
        SCOPED_TRACE(c.what);
        SetUp();
        sim::add_drive('B', {4096, 64, 512});
        sim::make_file(source, bytes(102400), older);
        sim::set_largest_block(1024);
        sim::set_read_time(c.read_ms);
        std::size_t reads = sim::checks(sim::CHECK_FILE_READ);
        EXPECT_EQ(copy_file(source, "B:\\F.DAT"), COPY_DONE);
        EXPECT_EQ(sim::checks(sim::CHECK_FILE_READ) - reads, c.reads);
        EXPECT_EQ(sim::contents("B:\\F.DAT"), bytes(102400));
    }
}

TEST_F(CopyFile, SourceOfExactlyOneChunkTakesTwoReads)
{
    sim::make_file(source, bytes(512), older);
    sim::set_largest_block(512);
    std::size_t reads = sim::checks(sim::CHECK_FILE_READ);
    EXPECT_EQ(copy_file(source, target), COPY_DONE);
    EXPECT_EQ(sim::checks(sim::CHECK_FILE_READ) - reads, 2u);
}

TEST_F(CopyFile, AttributesOfTheCopy)
{
    // A new copy is an ordinary file whatever its source; an existing one keeps its own.
    sim::make_file(source, "data", older, ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM);
    EXPECT_EQ(copy_file(source, target), COPY_DONE);
    EXPECT_EQ(sim::attrib(target) & (ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM), 0);

    sim::make_file("A:\\KEPT.DAT", "old", older, ATTR_HIDDEN);
    EXPECT_EQ(copy_file(source, "A:\\KEPT.DAT"), COPY_DONE);
    EXPECT_EQ(sim::attrib("A:\\KEPT.DAT") & ATTR_HIDDEN, ATTR_HIDDEN);
    EXPECT_EQ(sim::contents("A:\\KEPT.DAT"), "data");
    // The source is only read.
    EXPECT_EQ(sim::attrib(source), ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM);
}
