// File status and the conversion between host times and DOS stamps.
#include "lookup/lookup.h"
#include "attrib/attrib.h"
#include "threads/threads.h"

#include <ctime>

namespace {

constexpr std::uint32_t SIZE_MAX32 = 0xFFFFFFFFu;

}  // namespace

std::uint32_t host_dos_size(const struct stat &st)
{
    return st.st_size > static_cast<off_t>(SIZE_MAX32) ? SIZE_MAX32
                                                      : static_cast<std::uint32_t>(st.st_size);
}

dos_stamp host_stamp_of(const struct timespec &t)
{
    struct tm tm;
    time_t seconds = t.tv_sec;
    if (localtime_r(&seconds, &tm) == nullptr)  // beyond what struct tm holds: clamp
        return seconds < 0 ? make_dos_stamp(1980, 1, 1, 0, 0, 0)
                           : make_dos_stamp(2108, 1, 1, 0, 0, 0);
    return make_dos_stamp(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                          tm.tm_sec);
}

struct timespec host_time_of(dos_stamp stamp)
{
    struct tm tm {};
    split_dos_stamp(stamp, &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;  // whatever holds locally on that day
    struct timespec t {};
    t.tv_sec = mktime(&tm);
    return t;
}

// Every failure is DOS_ERR_FILE_NOT_FOUND, whatever the resolution said: the caller asks whether
// there is a file to compare with, and DOS has no other answer for one that cannot be had.
int dos_file_status(const char *path, std::uint32_t *size, std::uint32_t *time_value)
{
    HOST_ASSERT_MAIN();
    int result;
    const host_target *found = host_names_nothing(path) ? nullptr : host_resolve_once(path, result);
    // A root is no entry of any directory, so, as on DOS, it has no status.
    if (found == nullptr || result != 0 || !found->exists || found->is_root)
        return DOS_ERR_FILE_NOT_FOUND;
    const host_target &t = *found;
    std::uint32_t bytes = S_ISDIR(t.st.st_mode) ? 0 : host_dos_size(t.st);
    dos_stamp stamp = host_stamp_of(t.st.st_mtim);
    *size = bytes;
    *time_value = static_cast<std::uint32_t>(stamp.date) << 16 | stamp.time;
    return 0;
}
