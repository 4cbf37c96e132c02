// What the attribute stores depend on, read once: each device's kind of filesystem, the
// effective user, and the devices of the kernel's pseudo-filesystems.
#include "attrib/stores.h"
#include "drives/drives.h"

#include <algorithm>
#include <set>
#include <string>

#include <linux/magic.h>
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
        static const std::set<std::string> kinds = {
            "proc",       "sysfs",     "devtmpfs",  "devpts",   "cgroup",     "cgroup2",
            "debugfs",    "tracefs",   "securityfs", "pstore",  "bpf",        "configfs",
            "fusectl",    "mqueue",    "hugetlbfs", "binfmt_misc", "autofs",  "efivarfs",
            "selinuxfs",  "rpc_pipefs", "nsfs",     "nfsd"};
        std::vector<host_mount> mounts;
        state = host_read_mounts(mounts) ? pseudo_table::read : pseudo_table::unreadable;
        for (const host_mount &mount : mounts)
            if (kinds.count(mount.type))
                devices.insert(mount.device);
    }
    return state == pseudo_table::read ? &devices : nullptr;
}

bool pseudo_magic(long type)
{
    switch (type) {
    case PROC_SUPER_MAGIC: case SYSFS_MAGIC: case DEVPTS_SUPER_MAGIC: case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC: case DEBUGFS_MAGIC: case TRACEFS_MAGIC: case SECURITYFS_MAGIC:
    case PSTOREFS_MAGIC: case BPF_FS_MAGIC: case 0x62656570 /* configfs */:
    case 0x65735543 /* fusectl */: case 0x19800202 /* mqueue */: case HUGETLBFS_MAGIC:
    case BINFMTFS_MAGIC: case AUTOFS_SUPER_MAGIC: case EFIVARFS_MAGIC: case SELINUX_MAGIC:
    case NSFS_MAGIC:
        return true;
    default:
        return false;
    }
}

}  // namespace

fs_kind host_kind_of(long type)
{
    if (type == MSDOS_SUPER_MAGIC || type == HOST_EXFAT_MAGIC)
        return fs_kind::fat;
    if (type == HOST_CIFS_MAGIC || type == HOST_SMB2_MAGIC)
        return fs_kind::cifs;
    return type == HOST_FUSE_MAGIC || type == HOST_NTFS3_MAGIC ? fs_kind::ntfs : fs_kind::other;
}

fs_kind host_filesystem_of(const char *path, const struct stat &st)
{
    return host_kind_of(fs_type_of(path, -1, st.st_dev));
}

fs_kind host_filesystem_of_fd(int fd)
{
    struct statfs sf;
    return fstatfs(fd, &sf) == 0 ? host_kind_of(static_cast<long>(sf.f_type)) : fs_kind::other;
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
    return statfs(host_path.c_str(), &sf) == 0 && pseudo_magic(static_cast<long>(sf.f_type));
}

long host_fs_type(int fd, dev_t device)
{
    return fd >= 0 ? fs_type_of(nullptr, fd, device) : 0;
}

bool host_keeps_modes(long fs_type, int fd)
{
    return (fs_type != 0 ? host_kind_of(fs_type) : host_filesystem_of_fd(fd)) == fs_kind::other;
}

bool host_reads_dosattrib(int fd, dev_t device)
{
    if (host_no_user_xattrs(device))
        return false;
    long type = host_fs_type(fd, device);
    return host_kind_of(type) == fs_kind::other ||
           (type == HOST_FUSE_MAGIC);  // ntfs-3g or anything else: its word may be missing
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

bool host_fs_remote(long fs_type)
{
    switch (fs_type) {
    case 0:
    case HOST_FUSE_MAGIC:
    case HOST_CIFS_MAGIC:
    case HOST_SMB2_MAGIC:
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case CODA_SUPER_MAGIC:
    case V9FS_MAGIC:
    case 0x00C36400:  // Ceph
        return true;
    default:
        return false;
    }
}
