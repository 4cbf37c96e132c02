// The FAT attributes, which the medium keeps itself: read and set through the vfat ioctls.
#include "attrib/stores.h"

#include <cerrno>

#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

bool host_fat_attributes(const char *path, std::uint32_t &word)
{
    host_fd f{open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    return f.fd >= 0 && ioctl(f.fd, FAT_IOCTL_GET_ATTRIBUTES, &word) == 0;
}

int host_set_fat_attributes(const char *path, int fd, std::uint32_t word)
{
    host_fd own{fd >= 0 ? -1 : open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    int through = fd >= 0 ? fd : own.fd;
    if (through < 0 || ioctl(through, FAT_IOCTL_SET_ATTRIBUTES, &word) != 0)
        return errno;
    return 0;
}
