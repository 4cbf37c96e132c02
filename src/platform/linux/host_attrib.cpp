// DOS attributes of host entries. Directory and read-only come from the host's own file type and
// permission bits; hidden, system and archive from user.DOSATTRIB (the extended attribute that
// Samba, Wine and dosemu2 keep them in), or from the medium's own bits on FAT, or else from what
// the entry is (a leading dot is hidden, a device or FIFO is system, a regular file is archive).
#include "host.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

constexpr const char *DOSATTRIB = "user.DOSATTRIB";
// The bits user.DOSATTRIB and the FAT attributes carry for us; the rest is the host's own.
constexpr std::uint32_t STORED_BITS = ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_ARCHIVE;
constexpr std::uint32_t XATTR_BITS = ATTR_HIDDEN | ATTR_SYSTEM | ATTR_ARCHIVE;
#ifndef EXFAT_SUPER_MAGIC
constexpr long EXFAT_SUPER_MAGIC = 0x2011BAB0;
#endif

enum class stored { found, absent, unsupported };

struct fd_closer {
    int fd;
    ~fd_closer()
    {
        if (fd >= 0)
            close(fd);
    }
};

// The attribute word in user.DOSATTRIB: hex text "0x22" (Wine, dosemu2, older Samba; up to the
// NUL or the end), or current Samba's binary blob, version 4 or 5 (16-bit little-endian version
// at offset 2, the info at offset 8, its attribute word at offset 4 of the info). Anything else
// counts as absent.
stored read_dosattrib(const char *path, std::uint32_t &word)
{
    unsigned char buf[128];
    ssize_t n = getxattr(path, DOSATTRIB, buf, sizeof buf);
    if (n < 0)
        return errno == ENOTSUP ? stored::unsupported : stored::absent;
    if (n >= 2 && buf[0] == '0' && (buf[1] == 'x' || buf[1] == 'X')) {
        std::uint32_t w = 0;
        for (ssize_t i = 2; i < n && buf[i] != '\0'; ++i) {
            unsigned char c = buf[i];
            unsigned digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return stored::absent;
            w = w << 4 | digit;
        }
        word = w;
        return stored::found;
    }
    if (n >= 16 && buf[0] == '\0') {
        unsigned version = buf[2] | buf[3] << 8;
        if (version == 4 || version == 5) {
            word = static_cast<std::uint32_t>(buf[12]) | static_cast<std::uint32_t>(buf[13]) << 8 |
                   static_cast<std::uint32_t>(buf[14]) << 16 |
                   static_cast<std::uint32_t>(buf[15]) << 24;
            return stored::found;
        }
    }
    return stored::absent;
}

// What user.DOSATTRIB held, remembered per inode while its change time (to the nanosecond)
// stays the same: every write of an extended attribute and every mode change moves it (where
// change times are coarse, a change by another process in the same clock tick as our read is
// seen at the next one, as with directory listings). A walk
// reads each directory's files twice (the copy pass, then the search for subdirectories), so
// one directory's worth of slots is enough; a slot is overwritten by whichever inode hashes
// there next. FAT answers through an ioctl whose changes need not move the change time, so
// only answers from the extended attribute itself are kept.
struct dosattrib_memo {
    dev_t device;
    ino_t inode;
    struct timespec ctime;
    std::uint32_t word;
    stored answer;
    bool valid;
};
constexpr std::size_t DOSATTRIB_MEMO_SLOTS = 4096;
std::vector<dosattrib_memo> dosattrib_memos;

dosattrib_memo &memo_slot(const struct stat &st)
{
    if (dosattrib_memos.empty())
        dosattrib_memos.resize(DOSATTRIB_MEMO_SLOTS);
    std::size_t h = static_cast<std::size_t>(st.st_ino) * 0x9E3779B97F4A7C15ull ^
                    static_cast<std::size_t>(st.st_dev);
    return dosattrib_memos[(h >> 20) % DOSATTRIB_MEMO_SLOTS];
}

stored cached_dosattrib(const char *path, const struct stat &st, std::uint32_t &word)
{
    dosattrib_memo &m = memo_slot(st);
    if (m.valid && m.device == st.st_dev && m.inode == st.st_ino &&
        m.ctime.tv_sec == st.st_ctim.tv_sec && m.ctime.tv_nsec == st.st_ctim.tv_nsec) {
        word = m.word;
        return m.answer;
    }
    stored s = read_dosattrib(path, word);
    if (s == stored::unsupported) {
        m.valid = false;
        return s;
    }
    m = {st.st_dev, st.st_ino, st.st_ctim, s == stored::found ? word : 0, s, true};
    return s;
}

// Our own changes move the change time too, but within one clock tick that may not show.
void forget_dosattrib(const struct stat &st)
{
    if (!dosattrib_memos.empty())
        memo_slot(st).valid = false;
}

int write_dosattrib(const char *path, std::uint32_t word)
{
    char text[16];
    int n = std::snprintf(text, sizeof text, "0x%x", word);
    // With its NUL: the form all three readers take.
    return setxattr(path, DOSATTRIB, text, static_cast<std::size_t>(n) + 1, 0) == 0 ? 0 : 1;
}

bool is_fat(const char *path)
{
    struct statfs sf;
    return statfs(path, &sf) == 0 &&
           (sf.f_type == MSDOS_SUPER_MAGIC || sf.f_type == static_cast<long>(EXFAT_SUPER_MAGIC));
}

bool fat_attributes(const char *path, std::uint32_t &word)
{
    fd_closer f{open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    return f.fd >= 0 && ioctl(f.fd, FAT_IOCTL_GET_ATTRIBUTES, &word) == 0;
}

int set_fat_attributes(const char *path, std::uint32_t word)
{
    fd_closer f{open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    return f.fd >= 0 && ioctl(f.fd, FAT_IOCTL_SET_ATTRIBUTES, &word) == 0 ? 0 : 1;
}

// The effective user, read once: the program never changes it (tests that do call
// host_reset_identity_for_tests).
uid_t cached_euid;
bool euid_known = false;

uid_t effective_user()
{
    if (!euid_known) {
        cached_euid = geteuid();
        euid_known = true;
    }
    return cached_euid;
}

// Read-only for this process: the owner's write bit is clear (so 0444 is read-only for root
// too), or someone else's file it may not write. The process's own files need no access call.
bool read_only(const char *path, const struct stat &st)
{
    if (!(st.st_mode & S_IWUSR))
        return true;
    uid_t me = effective_user();
    if (me == 0 || st.st_uid == me)
        return false;
    return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0;
}

bool leading_dot(const std::string &host_path)
{
    std::size_t slash = host_path.rfind('/');
    return slash + 1 < host_path.size() && host_path[slash + 1] == '.';
}

// Devices of the kernel's pseudo-filesystems, from the mount table, read once.
const std::set<dev_t> *pseudo_devices()
{
    static std::set<dev_t> devices;
    static int state = 0;  // 0 not read, 1 read, -1 unreadable
    if (state == 0) {
        static const std::set<std::string> kinds = {
            "proc",       "sysfs",     "devtmpfs",  "devpts",   "cgroup",     "cgroup2",
            "debugfs",    "tracefs",   "securityfs", "pstore",  "bpf",        "configfs",
            "fusectl",    "mqueue",    "hugetlbfs", "binfmt_misc", "autofs",  "efivarfs",
            "selinuxfs",  "rpc_pipefs", "nsfs",     "nfsd"};
        std::ifstream in("/proc/self/mountinfo");
        state = in ? 1 : -1;
        std::string line;
        while (std::getline(in, line)) {
            // "36 35 98:0 /mnt1 /mnt2 rw - ext3 /dev/root rw": device third, type after " - ".
            unsigned maj = 0, min = 0;
            std::size_t sep = line.find(" - ");
            if (std::sscanf(line.c_str(), "%*s %*s %u:%u", &maj, &min) != 2 ||
                sep == std::string::npos)
                continue;
            std::size_t type_end = line.find(' ', sep + 3);
            if (kinds.count(line.substr(sep + 3, type_end - sep - 3)))
                devices.insert(makedev(maj, min));
        }
    }
    return state == 1 ? &devices : nullptr;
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

void host_reset_identity_for_tests()
{
    euid_known = false;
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

std::uint16_t host_attributes_of(const std::string &host_path, const struct stat &st)
{
    const char *path = host_path.c_str();
    std::uint16_t attrib = 0;
    if (S_ISDIR(st.st_mode))
        attrib |= ATTR_DIRECTORY;
    if (read_only(path, st))
        attrib |= ATTR_READ_ONLY;
    std::uint32_t word = 0;
    stored s = cached_dosattrib(path, st, word);
    if (s == stored::found ||
        (s == stored::unsupported && is_fat(path) && fat_attributes(path, word)))
        return static_cast<std::uint16_t>(attrib | (word & STORED_BITS));
    if (leading_dot(host_path))
        attrib |= ATTR_HIDDEN;
    if (S_ISREG(st.st_mode))
        attrib |= ATTR_ARCHIVE;
    else if (!S_ISDIR(st.st_mode))
        attrib |= ATTR_SYSTEM;
    return attrib;
}

std::uint16_t host_attributes_of(const host_target &t)
{
    if (t.is_root)
        return ATTR_DIRECTORY;
    std::uint16_t attrib = host_attributes_of(t.host, t.st);
    // Links to directories and pseudo-filesystems are system entries: no walk follows them.
    if (S_ISDIR(t.st.st_mode) && (t.is_link || host_is_pseudo_fs(t.host, t.st)))
        attrib |= ATTR_SYSTEM;
    return attrib;
}

int host_set_attributes_of(const std::string &host_path, const struct stat &st,
                           std::uint16_t attrib)
{
    const char *path = host_path.c_str();
    forget_dosattrib(st);  // decide on what the file holds now
    std::uint16_t now = host_attributes_of(host_path, st);
    std::uint32_t word = 0;
    stored s = read_dosattrib(path, word);
    if (s == stored::unsupported && is_fat(path)) {
        // The medium keeps all four itself, read-only included (the kernel maps it to the mode).
        if ((now & STORED_BITS) == (attrib & STORED_BITS))
            return 0;
        return set_fat_attributes(path, attrib & STORED_BITS);
    }

    bool want_read_only = attrib & ATTR_READ_ONLY;
    // A read-only bit stored by Samba would keep the file read-only after we clear ours.
    bool stale_read_only = s == stored::found && (word & ATTR_READ_ONLY) && !want_read_only;
    bool rewrite = (now & XATTR_BITS) != (attrib & XATTR_BITS) || stale_read_only;
    mode_t mode = st.st_mode & 07777;
    mode_t final_mode = mode;
    // Only a change of the read-only bit touches the permissions: clearing the archive bit of a
    // file that is read-only by its stored attribute must not take its write bits away.
    bool was_read_only = now & ATTR_READ_ONLY;
    if (want_read_only && !was_read_only)
        final_mode &= ~static_cast<mode_t>(0222);
    else if (!want_read_only && !(mode & S_IWUSR))
        final_mode |= S_IWUSR;

    if (rewrite || final_mode != mode)
        forget_dosattrib(st);
    if (rewrite) {
        if (s == stored::unsupported)
            return 1;  // nowhere to keep hidden, system or archive
        // Writing a user attribute takes write permission: lend it for the moment.
        bool lent = !(mode & S_IWUSR) && chmod(path, mode | S_IWUSR) == 0;
        std::uint32_t keep = s == stored::found ? word & ~0x3Fu & ~0x80u : 0;
        if (want_read_only && s == stored::found)
            keep |= word & ATTR_READ_ONLY;  // a read-only bit kept there stays
        if (write_dosattrib(path, keep | (attrib & XATTR_BITS)) != 0) {
            if (lent)
                chmod(path, mode);
            return 1;
        }
        if (lent)
            mode |= S_IWUSR;
    }
    if (final_mode != mode && chmod(path, final_mode) != 0)
        return 1;
    return 0;
}

// DOS names nothing by "" or a bare "C:"; reading them as the current directory would let an
// empty argument stand for a directory.
bool host_names_nothing(const char *path)
{
    return path[0] == '\0' || (path[1] == ':' && path[2] == '\0');
}

int dos_get_attributes(const char *path, std::uint16_t *attrib)
{
    static host_target t;
    if (host_names_nothing(path) || host_resolve(path, t) != 0 || !t.exists)
        return 2;  // file not found
    *attrib = host_attributes_of(t);
    return 0;
}

int dos_set_attributes(const char *path, std::uint16_t attrib)
{
    static host_target t;
    if (host_names_nothing(path) || host_resolve(path, t) != 0 || !t.exists || t.is_root)
        return 2;
    // The volume and directory bits are not the caller's to set (DOS refuses them too); a
    // directory may carry its own directory bit through.
    if ((attrib & ATTR_VOLUME) || ((attrib & ATTR_DIRECTORY) && !S_ISDIR(t.st.st_mode)))
        return 5;  // access denied
    host_forget_lookups();
    return host_set_attributes_of(t.host, t.st, attrib) == 0 ? 0 : 5;
}

// The attribute query succeeds exactly when the path resolves to an entry, so the attributes
// themselves (an extended-attribute read) are not needed.
bool dos_exists(const char *path)
{
    static host_target t;
    return !host_names_nothing(path) && host_resolve(path, t) == 0 && t.exists;
}
