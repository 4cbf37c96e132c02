// Volume labels of the host's drives.
//
// In order: the label file in the drive's root (Wine's name for the same thing, so a Wine drive
// keeps its label); else, when the drive's directory is the root of a mounted filesystem, that
// filesystem's label: from the kernel, else from the device through libblkid, else from the
// /dev/disk/by-label links udev keeps for devices this user may not read. Read afresh on every
// call: the disk in the drive may have changed since.
#include "drives/drives.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#ifdef TVX_HAVE_BLKID
#include <blkid/blkid.h>
#endif
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr std::size_t LABEL_MAX = 11;

// What one source says of the label.
enum class label_answer {
    given,    // a label
    none,     // the drive has no label, whatever the later sources would say
    unknown,  // this source cannot tell: ask the next
};

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Cut to 11 characters; trailing blanks go before and after the cut, since on DOS they are only
// the padding of the label field.
std::string clean_label(std::string text)
{
    if (text.size() > LABEL_MAX)
        text.resize(LABEL_MAX);
    while (!text.empty() && is_blank(text.back()))
        text.pop_back();
    return text;
}

// The label file: a label in its first line; none when that line is empty; unknown when there
// is no readable label file.
label_answer label_from_file(const std::string &root, std::string &label)
{
    std::string path;
    host_join(path, root, HOST_LABEL_FILE);
    host_fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (f.fd < 0)
        return label_answer::unknown;
    struct stat st;
    if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return label_answer::unknown;
    // Only the first 11 characters of the first line can end up in the label.
    char buf[64];
    std::size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = ::read(f.fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return label_answer::unknown;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    std::size_t end = 0;
    while (end < got && buf[end] != '\n' && buf[end] != '\r' && buf[end] != '\0')
        ++end;
    label = clean_label(std::string(buf, end));
    return label.empty() ? label_answer::none : label_answer::given;
}

// The filesystem mounted exactly at dir, if any.
bool mount_at(const std::string &dir, host_mount &found)
{
    std::vector<host_mount> mounts;
    if (!host_read_mounts(mounts))
        return false;
    bool any = false;
    for (const host_mount &mount : mounts)
        if (mount.point == dir) {
            found = mount;
            any = true;
        }
    return any;
}

// The kernel's answer; unknown where it cannot tell (FAT, others).
label_answer label_from_kernel(const std::string &root, std::string &label)
{
    host_fd f(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (f.fd < 0)
        return label_answer::unknown;
    char buf[FSLABEL_MAX + 1] = {};
    if (ioctl(f.fd, FS_IOC_GETFSLABEL, buf) != 0)
        return label_answer::unknown;
    buf[FSLABEL_MAX] = '\0';
    label = clean_label(buf);
    return label.empty() ? label_answer::none : label_answer::given;
}

// The device node behind a mount: its source when that is a device of the same number, else
// the kernel's own /dev/block link.
std::string device_path(const host_mount &mount)
{
    struct stat st;
    if (!mount.source.empty() && mount.source[0] == '/' && stat(mount.source.c_str(), &st) == 0 &&
        S_ISBLK(st.st_mode) && st.st_rdev == mount.device)
        return mount.source;
    char path[64];
    std::snprintf(path, sizeof path, "/dev/block/%u:%u", major(mount.device),
                  minor(mount.device));
    return path;
}

#ifdef TVX_HAVE_BLKID
bool label_from_blkid(const std::string &device, std::string &label)
{
    std::unique_ptr<blkid_struct_probe, void (*)(blkid_probe)> probe(
        blkid_new_probe_from_filename(device.c_str()), blkid_free_probe);
    if (!probe)
        return false;
    blkid_probe_enable_superblocks(probe.get(), 1);
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_LABEL);
    if (blkid_do_safeprobe(probe.get()) != 0)
        return false;
    const char *value = nullptr;
    std::size_t len = 0;
    if (blkid_probe_lookup_value(probe.get(), "LABEL", &value, &len) != 0 || value == nullptr)
        return false;
    label = clean_label(value);
    return !label.empty();
}
#else
// Built without libblkid-dev: a filesystem the kernel cannot name is named by its udev link.
bool label_from_blkid(const std::string &, std::string &)
{
    return false;
}
#endif

// udev writes unsafe bytes of a label as \xHH in the link's name.
std::string unescape_udev(const char *name)
{
    std::string out;
    for (const char *p = name; *p != '\0'; ++p) {
        unsigned byte;
        if (p[0] == '\\' && p[1] == 'x' && std::sscanf(p + 2, "%2x", &byte) == 1 &&
            std::strlen(p + 2) >= 2) {
            out += static_cast<char>(byte);
            p += 3;
        } else {
            out += *p;
        }
    }
    return out;
}

}  // namespace

bool host_label_from_links(const char *links_dir, dev_t device, std::string &label)
{
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(links_dir), closedir);
    if (!dir)
        return false;
    int dfd = dirfd(dir.get());
    while (struct dirent *e = readdir(dir.get())) {
        if (e->d_name[0] == '.')
            continue;
        struct stat st;
        if (fstatat(dfd, e->d_name, &st, 0) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device)
            continue;
        label = clean_label(unescape_udev(e->d_name));
        if (!label.empty())
            return true;
    }
    return false;
}

bool host_volume_label(int drive, std::string &label)
{
    const std::string *root = host_drive_root(drive);
    if (root == nullptr)
        return false;
    if (label_answer a = label_from_file(*root, label); a != label_answer::unknown)
        return a == label_answer::given;
    host_mount mount{};
    if (!mount_at(*root, mount))
        return false;
    if (label_answer a = label_from_kernel(*root, label); a != label_answer::unknown)
        return a == label_answer::given;
    std::string device = device_path(mount);
    if (label_from_blkid(device, label))
        return true;
    struct stat st;
    dev_t devno =
        stat(device.c_str(), &st) == 0 && S_ISBLK(st.st_mode) ? st.st_rdev : mount.device;
    return host_label_from_links("/dev/disk/by-label", devno, label);
}
