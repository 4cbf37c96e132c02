// The attribute word of a file on an SMB share mounted with the kernel's cifs client: the
// server's own word, which the client shows and changes as user.cifs.dosattrib (4 bytes,
// little-endian). It is what Windows and the server see; user.DOSATTRIB written there would be
// kept by the server as a stray extended attribute of the file, not as its attributes.
#include "attrib/stores.h"
#include "calls/calls.h"

#include <cerrno>

#include <sys/xattr.h>

bool host_cifs_word(const host_attr_place &at, int fd, std::uint32_t &word)
{
    unsigned char le[4];
    ssize_t n;
    if (fd >= 0)
        n = fgetxattr(fd, HOST_CIFS_ATTRIB, le, sizeof le);
    else if (at.dir_fd >= 0)
        n = host_xattr_at(at.dir_fd, at.entry, at.path, HOST_CIFS_ATTRIB, le, sizeof le);
    else
        n = getxattr(at.path, HOST_CIFS_ATTRIB, le, sizeof le);
    if (n != 4)
        return false;
    word = static_cast<std::uint32_t>(le[3]) << 24 | static_cast<std::uint32_t>(le[2]) << 16 |
           static_cast<std::uint32_t>(le[1]) << 8 | le[0];
    return true;
}

int host_set_cifs_word(const char *path, int fd, std::uint32_t word)
{
    unsigned char le[4] = {static_cast<unsigned char>(word), static_cast<unsigned char>(word >> 8),
                           static_cast<unsigned char>(word >> 16),
                           static_cast<unsigned char>(word >> 24)};
    int r = fd >= 0 ? host_calls.fsetxattr(fd, HOST_CIFS_ATTRIB, le, sizeof le, 0)
                    : host_calls.setxattr(path, HOST_CIFS_ATTRIB, le, sizeof le, 0);
    return r == 0 ? 0 : errno;
}

std::uint32_t host_cifs_word_with(std::uint32_t word, std::uint32_t bits)
{
    // The directory bit is the server's; a word of none of the others is sent as "normal",
    // since SMB reads a zero word as "leave them as they are".
    std::uint32_t wanted =
        (word & ~(HOST_STORED_BITS | HOST_NTFS_NORMAL)) | (bits & HOST_STORED_BITS);
    return wanted == 0 ? HOST_NTFS_NORMAL : wanted;
}

int host_set_cifs_attributes(const char *path, std::uint32_t word, std::uint16_t attrib)
{
    std::uint32_t wanted = host_cifs_word_with(word, attrib);
    return wanted == word ? 0 : host_set_cifs_word(path, -1, wanted);
}
