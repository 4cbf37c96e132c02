// The mount table: /proc/self/mountinfo, parsed here and nowhere else.
#include "drives/drives.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/sysmacros.h>

namespace {

// Undoes the octal escapes (\040 for a blank) of mountinfo's fields.
std::string unescape_mount_field(const char *text)
{
    std::string out;
    for (const char *p = text; *p != '\0'; ++p) {
        // The tests run left to right and stop at the terminator, so a backslash near the end of
        // the text is copied as it stands.
        if (p[0] == '\\' && p[1] >= '0' && p[1] <= '7' && p[2] >= '0' && p[2] <= '7' &&
            p[3] >= '0' && p[3] <= '7') {
            // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a blank.
            out += static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
            p += 3;
        } else {
            out += *p;
        }
    }
    return out;
}

}  // namespace

bool host_read_mounts(std::vector<host_mount> &mounts)
{
    // Emptied before the open, so a false return leaves no stale mounts behind.
    mounts.clear();
    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen("/proc/self/mountinfo", "re"), std::fclose);
    if (!f)
        return false;
    char *line = nullptr;
    std::size_t cap = 0;
    while (getline(&line, &cap, f.get()) > 0) {
        // id parent major:minor root mount-point options [optional...] - type source super
        unsigned major_no, minor_no;
        char point[4096];
        if (std::sscanf(line, "%*u %*u %u:%u %*s %4095s", &major_no, &minor_no, point) != 3)
            continue;
        // The number of optional fields varies, so the separator is searched for; blanks inside a
        // path are escaped and cannot imitate it.
        const char *dash = std::strstr(line, " - ");
        char type[256] = "";
        char source[4096] = "";
        char options[4096] = "";
        if (dash != nullptr)
            std::sscanf(dash, " - %255s %4095s %4095s", type, source, options);
        mounts.push_back({makedev(major_no, minor_no), unescape_mount_field(point), type,
                          unescape_mount_field(source), unescape_mount_field(options)});
    }
    // getline reuses and grows this one buffer, which is freed once, after the last line.
    std::free(line);
    return true;
}
