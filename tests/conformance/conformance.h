// One table of DOS service calls and the results every implementation of the services gives,
// run against the simulated machine (test_conformance_sim) and against the host on real
// directories (test_conformance_host). Both executables share the table; each brings the one
// function that builds the fixture drives on its implementation.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "dos_names.h"

namespace conformance {

// One entry of the fixture drives: its DOS path, and the path the host keeps it under, below
// the scratch directory (c/ is drive C, d/ drive D). The host name differs where the host shows
// a name other than its own: lower case, a long name shown by its alias, a case variant.
struct entry {
    const char *dos;
    const char *host;
    bool dir;
    std::uint16_t attrib;  // read-only, hidden, system, archive; a directory's bit is implied
    const char *data;
    dos_stamp stamp;
};

// Drives C and D; C is current and has the label.
std::span<const entry> tree();
constexpr const char *label = "ARCHIVE2024";

// Builds the fixture drives afresh on the implementation under test, drive C current with its
// current directory at cwd (a DOS path such as "C:\\SUB"); false with the reason in why when
// this machine cannot hold them (the host test then skips).
bool build_drives(const char *cwd, std::string &why);
void remove_drives();
// "sim" or "host".
const char *implementation();

}  // namespace conformance
