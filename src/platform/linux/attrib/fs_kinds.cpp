// What the attribute stores depend on, read once: each device's kind of filesystem, the
// effective user, and the devices of the kernel's pseudo-filesystems.
#include "attrib/stores.h"
#include "drives/drives.h"

#include <algorithm>
#include <set>
#include <string>

#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

host_attrib_part &m = attrib_state();


// The filesystem type of device, remembered; path or fd (when >= 0) asks on the first time.
long fs_type_of(const char *path, int fd, dev_t device)
{
    for (const auto &[known, type] : m.fs_kinds)
        if (known == device)
            return type;
    struct statfs sf;
    if ((fd >= 0 ? fstatfs(fd, &sf) : path != nullptr ? statfs(path, &sf) : -1) != 0)
        return 0;  // not remembered: asked again next time
    m.fs_kinds.emplace_back(device, static_cast<long>(sf.f_type));
    return static_cast<long>(sf.f_type);
}

// Devices of the kernel's pseudo-filesystems, from the mount table, read once.
const std::set<dev_t> *pseudo_devices()
{
    std::set<dev_t> &devices = m.pseudo_devices;
    pseudo_table &state = m.pseudo_state;
    if (state == pseudo_table::unread) {
        std::vector<host_mount> mounts;
        state = host_read_mounts(mounts) ? pseudo_table::read : pseudo_table::unreadable;
        for (const host_mount &mount : mounts)
            if (host_pseudo_type_name(mount.type.c_str()))
                devices.insert(mount.device);
    }
    return state == pseudo_table::read ? &devices : nullptr;
}

}  // namespace

const host_fs_kind &host_kind_of_entry(const char *path, const struct stat &st)
{
    return host_kind_of_type(fs_type_of(path, -1, st.st_dev));
}

const host_fs_kind &host_kind_of_fd(int fd)
{
    struct statfs sf;
    return host_kind_of_type(fstatfs(fd, &sf) == 0 ? static_cast<long>(sf.f_type) : 0);
}

// The effective user, read once: the program never changes it (tests that do call
// host_reset_identity).
uid_t host_effective_user()
{
    if (!m.euid_known) {
        m.euid = geteuid();
        m.euid_known = true;
    }
    return m.euid;
}

void host_reset_identity()
{
    m.euid_known = false;
    m.fs_kinds.clear();
    m.no_user_xattrs.clear();
    m.pseudo_state = pseudo_table::unread;
    m.pseudo_devices.clear();
}

bool host_is_pseudo_fs(const std::string &host_path, const struct stat &st)
{
    if (!S_ISDIR(st.st_mode) || major(st.st_dev) != 0)  // they all live on anonymous devices
        return false;
    if (const std::set<dev_t> *devices = pseudo_devices())
        return devices->count(st.st_dev) != 0;
    // No mount table to read: go by the filesystem's magic (devtmpfs passes for tmpfs then).
    struct statfs sf;
    return statfs(host_path.c_str(), &sf) == 0 && host_pseudo_magic(static_cast<long>(sf.f_type));
}

long host_fs_type(int fd, dev_t device)
{
    return fd >= 0 ? fs_type_of(nullptr, fd, device) : 0;
}

bool host_keeps_modes(long fs_type, int fd)
{
    const host_fs_kind &kind = fs_type != 0 ? host_kind_of_type(fs_type) : host_kind_of_fd(fd);
    return host_store_of(kind.store).keeps_permissions;
}

bool host_reads_dosattrib(int fd, dev_t device)
{
    if (host_no_user_xattrs(device))
        return false;
    return host_kind_of_type(host_fs_type(fd, device)).dosattrib_ahead;
}

bool host_no_user_xattrs(dev_t device)
{
    return std::find(m.no_user_xattrs.begin(), m.no_user_xattrs.end(), device) !=
           m.no_user_xattrs.end();
}

void host_note_no_user_xattrs(dev_t device)
{
    if (!host_no_user_xattrs(device))
        m.no_user_xattrs.push_back(device);
}
