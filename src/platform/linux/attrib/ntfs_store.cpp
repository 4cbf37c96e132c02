// The NTFS attribute word (system.ntfs_attrib_be, as ntfs-3g and the kernel's ntfs3 show it):
// read, written, and changed to carry DOS attribute bits.
#include "attrib/stores.h"
#include "calls/calls.h"

#include <cerrno>

#include <sys/xattr.h>

bool host_ntfs_word(const char *path, int fd, std::uint32_t &word)
{
    unsigned char be[4];
    ssize_t n = fd >= 0 ? fgetxattr(fd, HOST_NTFS_ATTRIB, be, sizeof be)
                        : getxattr(path, HOST_NTFS_ATTRIB, be, sizeof be);
    if (n != 4)
        return false;
    word = static_cast<std::uint32_t>(be[0]) << 24 | static_cast<std::uint32_t>(be[1]) << 16 |
           static_cast<std::uint32_t>(be[2]) << 8 | be[3];
    return true;
}

int host_set_ntfs_word(const char *path, int fd, std::uint32_t word)
{
    unsigned char be[4] = {static_cast<unsigned char>(word >> 24),
                           static_cast<unsigned char>(word >> 16),
                           static_cast<unsigned char>(word >> 8), static_cast<unsigned char>(word)};
    int r = fd >= 0 ? host_calls.fsetxattr(fd, HOST_NTFS_ATTRIB, be, sizeof be, 0)
                    : host_calls.setxattr(path, HOST_NTFS_ATTRIB, be, sizeof be, 0);
    return r == 0 ? 0 : errno;
}

// NTFS: the disk's word holds all four; ntfs-3g maps its read-only bit to the permissions.
int host_set_ntfs_attributes(const char *path, std::uint32_t word, std::uint16_t attrib)
{
    std::uint32_t wanted = (word & ~HOST_STORED_BITS) | (attrib & HOST_STORED_BITS);
    if ((wanted & HOST_STORED_BITS) != 0)
        wanted &= ~HOST_NTFS_NORMAL;
    else if ((word & HOST_STORED_BITS) != 0)
        wanted |= HOST_NTFS_NORMAL;  // NTFS writes a word with none of the bits as "normal"
    return wanted == word ? 0 : host_set_ntfs_word(path, -1, wanted);
}
