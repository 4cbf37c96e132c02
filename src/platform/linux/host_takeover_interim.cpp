// Interim: the attribute takeover of a replaced copy, until the attribute store provides it.
#include "host.h"

#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>
#include <sys/xattr.h>

// Carries a replaced file's mode and DOS attribute value over to the new file's descriptor, while
// marking a new copy does nothing.
int host_mark_new_copy(int)
{
    return 0;
}

int host_take_over_attributes(const std::string &old_path, const struct stat &old_st, int new_fd)
{
    fchmod(new_fd, old_st.st_mode & 07777);
    char value[256];
    ssize_t n = getxattr(old_path.c_str(), "user.DOSATTRIB", value, sizeof value);
    if (n > 2 && value[0] == '0' && value[1] == 'x') {
        // getxattr adds no terminator, so the string copy supplies the one strtoul needs.
        unsigned long word = std::strtoul(std::string(value, static_cast<std::size_t>(n)).c_str(),
                                          nullptr, 16) | ATTR_ARCHIVE;
        char text[16];
        int len = std::snprintf(text, sizeof text, "0x%lx", word);
        // The length counts the NUL: "0x21" is stored as five bytes.
        fsetxattr(new_fd, "user.DOSATTRIB", text, static_cast<std::size_t>(len) + 1, 0);
    } else if (n > 0) {
        // Values without the 0x prefix are copied byte for byte, with no archive bit added.
        fsetxattr(new_fd, "user.DOSATTRIB", value, static_cast<std::size_t>(n), 0);
    }
    return 0;
}
