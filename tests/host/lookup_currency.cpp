// What a filesystem keeps of a time, told from a time set on a file there and the time read
// back: the step currency is judged at.
#include "services_fixture.h"

namespace {

// The time the program's own probe sets: an odd second of 2001, nanoseconds without a zero.
constexpr struct timespec kSet = {999999999, 123456789};

TEST(host_step_kept, the_step_is_the_finest_that_gives_the_time_read_back)
{
    struct row {
        const char *what;
        struct timespec set, kept;
        std::int64_t step;
    } rows[] = {
        {"kept to the nanosecond (ext4, tmpfs, bindfs over ext4)", kSet, kSet, 1},
        {"cut to 100 ns (NTFS, SMB)", kSet, {999999999, 123456700}, 100},
        {"rounded to the nearest 100 ns", kSet, {999999999, 123456800}, 100},
        {"cut to 10 ms (exFAT)", kSet, {999999999, 120000000}, 10'000'000},
        {"cut to 1 ms", kSet, {999999999, 123000000}, 1'000'000},
        {"whole seconds (ext4 with small inodes, exfat-fuse)", kSet, {999999999, 0},
         1'000'000'000},
        {"two seconds (FAT)", kSet, {999999998, 0}, 2'000'000'000},
        {"a minute", kSet, {999999960, 0}, 60'000'000'000},
        {"a day", kSet, {999993600, 0}, 86'400'000'000'000},
        {"the time of writing instead", kSet, {1800000000, 0}, HOST_STAMPS_NOT_KEPT},
        {"an hour off (local time taken for universal)", kSet, {999996399, 123456789},
         HOST_STAMPS_NOT_KEPT},
        {"the seconds kept, the nanoseconds another time's", kSet, {999999999, 500000000},
         HOST_STAMPS_NOT_KEPT},
        {"before the epoch instead", kSet, {-1, 0}, HOST_STAMPS_NOT_KEPT},
        // A copy's time read back is asked the same, in any year a filesystem holds.
        {"whole seconds in 2445", {15000000001, 123456789}, {15000000001, 0}, 1'000'000'000},
        {"two seconds in 1601", {-11644473599, 123456789}, {-11644473600, 0}, 2'000'000'000},
    };
    for (const row &r : rows)
        EXPECT_EQ(host_step_kept(r.set, r.kept), r.step) << r.what;
}

// The comparison at a step: each time taken down to the start of its step (towards the past,
// before 1970 too), so that a source changed in a later step than its copy's is newer, and one
// within the same step is not.
TEST(host_newer_at_step, times_are_compared_by_the_step_they_fall_in)
{
    constexpr std::int64_t kMs10 = 10'000'000, kSec = 1'000'000'000;
    struct row {
        const char *what;
        struct timespec source, target;
        std::int64_t step;
        bool newer;
    } rows[] = {
        {"exFAT: the copy's time cut to its step", {1000, 123456789}, {1000, 120000000}, kMs10,
         false},
        {"the last instant of the same step", {1000, 129999999}, {1000, 120000000}, kMs10, false},
        {"the first instant of the next step", {1000, 130000000}, {1000, 129999999}, kMs10, true},
        {"a step earlier", {1000, 119999999}, {1000, 120000000}, kMs10, false},
        {"the next second", {1001, 0}, {1000, 999999999}, kMs10, true},
        {"100 ns: the last instant of the step", {1000, 123456799}, {1000, 123456700}, 100, false},
        {"100 ns: the next step", {1000, 123456800}, {1000, 123456799}, 100, true},
        {"to the nanosecond", {1000, 123456790}, {1000, 123456789}, 1, true},
        {"whole seconds: within one", {1000, 999999999}, {1000, 0}, kSec, false},
        {"whole seconds: the next", {1001, 0}, {1000, 999999999}, kSec, true},
        {"two seconds: the odd second is the even one's", {1001, 500000000}, {1000, 0}, 2 * kSec,
         false},
        {"two seconds: the next even second", {1002, 0}, {1001, 999999999}, 2 * kSec, true},
        {"before 1970: within one step", {-1, 999999999}, {-2, 0}, 2 * kSec, false},
        {"before 1970: the step after", {0, 0}, {-1, 999999999}, 2 * kSec, true},
        {"a minute, before 1970", {-1, 0}, {-60, 0}, 60 * kSec, false},
    };
    for (const row &r : rows)
        EXPECT_EQ(host_newer_at_step(r.source, r.target, r.step), r.newer) << r.what;
}

}  // namespace
