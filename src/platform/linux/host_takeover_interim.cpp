// Interim: the attribute takeover of a replaced copy, until the attribute store provides it.
#include "host.h"

#include <sys/stat.h>
#include <sys/xattr.h>

int host_mark_new_copy(int)
{
    return 0;
}

int host_take_over_attributes(const std::string &old_path, const struct stat &old_st, int new_fd)
{
    fchmod(new_fd, old_st.st_mode & 07777);
    char value[256];
    ssize_t n = getxattr(old_path.c_str(), "user.DOSATTRIB", value, sizeof value);
    if (n > 0)
        fsetxattr(new_fd, "user.DOSATTRIB", value, static_cast<std::size_t>(n), 0);
    return 0;
}
