// What the tests of the DOS logic share: a fresh simulated machine per test and the texts the
// program prints.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "run/run_state.h"
#include "sim.h"
#include "sim_run.h"

inline const std::string banner_first_line = "TVX  Backs up new and changed files\n";

inline const std::string usage =
    "Usage:  TVX source[...] [target] [/A] [/G[S]] [/Vdrive:label...]\n\n"
    "Source\tFile path to back up (wild cards allowed--repeat if desired)\n"
    "Target\tDestination of backed up files (must be directory or drive; default is\n"
    "\tcurrent directory/drive)\n"
    "/A\tClear archive bit on copied files\n"
    "/G\tBack up files globally from default drive\n"
    "/GS\tBack up files only from current & subordinate directories\n"
    "/V\tCheck volume label(s) before copying\n";

// One report line: the source path in 40 columns, three spaces, the message.
inline std::string line(const std::string &path, const std::string &message)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, "%-40s   %s\n", path.c_str(), message.c_str());
    return buf;
}

// A report line left open by a fatal stop reported on the error stream.
inline std::string open_line(const std::string &path)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, "%-40s   ", path.c_str());
    return buf;
}

inline std::string summary(unsigned count)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "\n%u file(s) copied\n", count);
    return buf;
}

// Standard output without the two banner lines (the first is checked, the second is free).
inline std::string body(const std::string &out)
{
    if (out.compare(0, banner_first_line.size(), banner_first_line) != 0)
        return "<no banner>" + out;
    std::size_t second = out.find('\n', banner_first_line.size());
    return second == std::string::npos ? "<one banner line>" : out.substr(second + 1);
}

inline constexpr dos_stamp older = {static_cast<std::uint16_t>((2001 - 1980) << 9 | 1 << 5 | 1), 0};
inline constexpr dos_stamp newer = {static_cast<std::uint16_t>((2002 - 1980) << 9 | 1 << 5 | 1), 0};
inline constexpr dos_stamp newest = {static_cast<std::uint16_t>((2003 - 1980) << 9 | 1 << 5 | 1), 0};

inline bool same_stamp(dos_stamp a, dos_stamp b)
{
    return a.date == b.date && a.time == b.time;
}

// A fresh machine: drive C current, in C:\; each test adds what it needs.
class DosTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::reset();
        sim::add_drive('C');
        sim::set_current_drive('C');
    }
};
