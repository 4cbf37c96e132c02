// DOS attributes of host entries. Directory and read-only come from the host's own file type and
// permission bits; hidden, system and archive from the first store the entry has: the disk's own
// word on NTFS (system.ntfs_attrib_be, which ntfs-3g shows; read-only too), user.DOSATTRIB (the
// extended attribute that Samba, Wine and dosemu2 keep them in), the medium's own bits on FAT,
// or else from what the entry is (a leading dot is hidden, a device or FIFO is system, a regular
// file is archive).
//
// Paths may be the "/proc/self/fd/N" forms that reach an entry through a handle: every call here
// follows links (getxattr, setxattr, chmod, open, statfs), so such a path reaches that entry and
// no name is looked up again.
#include "attrib/state.h"
#include "drives/drives.h"
#include "lookup/lookup.h"
#include "files/files.h"
#include "publish/publish.h"
#include "terminal/terminal.h"
#include "threads/threads.h"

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
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

// getxattrat (Linux 6.13) has the same number on every architecture that took the common table.
#if !defined(SYS_getxattrat) && (defined(__x86_64__) || defined(__aarch64__))
#define SYS_getxattrat 464
#endif

namespace {

constexpr const char *DOSATTRIB = HOST_DOSATTRIB;
// ntfs-3g's view of the NTFS attribute word, big-endian so that it reads the same everywhere.
constexpr const char *NTFS_ATTRIB = "system.ntfs_attrib_be";
// The bits user.DOSATTRIB and the FAT attributes carry for us; the rest is the host's own.
constexpr std::uint32_t STORED_BITS = ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_ARCHIVE;
constexpr std::uint32_t XATTR_BITS = ATTR_HIDDEN | ATTR_SYSTEM | ATTR_ARCHIVE;
#ifndef EXFAT_SUPER_MAGIC
constexpr long EXFAT_SUPER_MAGIC = 0x2011BAB0;
#endif
constexpr long FUSE_MAGIC = 0x65735546;
constexpr long NTFS3_MAGIC = 0x5346544e;  // the kernel's ntfs3, which shows the same word

host_attrib_part &m = attrib_state();

enum class stored { found, absent, unsupported };


bool xattrs_unsupported(int error)
{
    return error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS;
}

std::uint32_t le32(const unsigned char *p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_le32(unsigned char *p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// user.DOSATTRIB as stored, taken apart. Two forms exist:
// - text: "0x" and hex digits, up to a NUL or the end (Wine, dosemu2, Samba before 3.5);
// - Samba's binary form: a NUL-terminated hex text (empty from current Samba), then, 2-aligned,
//   a 16-bit little-endian version and the same number again as the union's level, then,
//   4-aligned, the info. Versions 3, 4 and 5 all begin the info with 32-bit valid flags and the
//   32-bit attribute word; what follows (sizes, the create time) is kept as it is.
// Samba reads only the word of a binary value whose flags say it holds one.
constexpr std::uint32_t DOSINFO_ATTRIB = 0x1;
enum class value_form { text, binary };
struct dosattrib_value {
    value_form form = value_form::text;
    bool has_word = false;  // binary: its flags say it holds the word (else word is 0)
    std::uint32_t word = 0;
    std::size_t info_at = 0;  // binary: offset of the info (its flags; the word 4 bytes on)
    std::vector<unsigned char> raw;
};

bool parse_hex(const unsigned char *p, std::size_t n, std::uint32_t &word)
{
    if (n < 2 || p[0] != '0' || (p[1] != 'x' && p[1] != 'X'))
        return false;
    std::uint32_t w = 0;
    for (std::size_t i = 2; i < n && p[i] != '\0'; ++i) {
        unsigned char c = p[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        w = w << 4 | digit;
    }
    word = w;
    return true;
}

// Length of the info of each binary version Samba writes: flags and word, then
// v3: EA size, size, allocation size, create and change time; v4: itime and create time;
// v5: create time.
std::size_t info_size(unsigned version)
{
    switch (version) {
    case 3: return 44;
    case 4: return 24;
    case 5: return 16;
    default: return 0;
    }
}

// True when raw is a value we understand (has_word tells whether it holds an attribute word).
bool parse_dosattrib(const std::vector<unsigned char> &raw, dosattrib_value &v)
{
    const unsigned char *p = raw.data();
    std::size_t n = raw.size();
    const void *nul = std::memchr(p, '\0', n);
    std::size_t text_end = nul ? static_cast<const unsigned char *>(nul) - p : n;
    std::size_t at = (text_end + 2) & ~std::size_t{1};
    if (nul != nullptr && at + 4 <= n) {
        unsigned version = p[at] | p[at + 1] << 8;
        unsigned level = p[at + 2] | p[at + 3] << 8;
        std::size_t info = (at + 4 + 3) & ~std::size_t{3};
        std::size_t size = info_size(version);
        if (size != 0 && level == version && info + size <= n) {
            v.form = value_form::binary;
            v.has_word = (le32(p + info) & DOSINFO_ATTRIB) != 0;
            v.word = v.has_word ? le32(p + info + 4) : 0;
            v.info_at = info;
            v.raw = raw;
            return true;
        }
        if (text_end == 0)
            return false;  // a binary value of a version we do not know
    }
    if (!parse_hex(p, text_end, v.word))
        return false;
    v.form = value_form::text;
    v.has_word = true;
    v.raw = raw;
    return true;
}

// Where an entry's attribute store is read: by its path, or, when dir_fd >= 0, as entry of the
// directory handle dir_fd (the path then stands by for kernels without getxattrat); ahead, when
// given, is what a reader found there a moment ago.
struct place {
    const char *path;
    int dir_fd = -1;
    const char *entry = nullptr;
    const host_ahead_result *ahead = nullptr;
};

// getxattr of a place: by path, links followed as getxattr does; through the handle, the entry
// itself (it is no link: its status said so).
ssize_t get_xattr(const place &at, const char *name, void *buf, std::size_t size)
{
    if (at.dir_fd >= 0)
        return host_xattr_at(at.dir_fd, at.entry, at.path, name, buf, size);
    return getxattr(at.path, name, buf, size);
}

// The raw value of an extended attribute: found, absent (or unreadable), or no such store here.
stored read_raw(const place &at, int fd, const char *name, std::vector<unsigned char> &raw)
{
    raw.resize(256);
    ssize_t n;
    if (at.ahead != nullptr && at.ahead->attr_length != HOST_AHEAD_NO_ATTR &&
        std::strcmp(name, DOSATTRIB) == 0) {
        n = at.ahead->attr_length;
        if (n >= 0)
            std::memcpy(raw.data(), at.ahead->attr, static_cast<std::size_t>(n));
        else
            errno = static_cast<int>(-n);
    } else {
        n = fd >= 0 ? fgetxattr(fd, name, raw.data(), raw.size())
                    : get_xattr(at, name, raw.data(), raw.size());
    }
    if (n < 0)
        return xattrs_unsupported(errno) ? stored::unsupported : stored::absent;
    raw.resize(static_cast<std::size_t>(n));
    return stored::found;
}

stored read_dosattrib(const place &at, dosattrib_value &v)
{
    std::vector<unsigned char> raw;
    stored s = read_raw(at, -1, DOSATTRIB, raw);
    if (s != stored::found)
        return s;
    return parse_dosattrib(raw, v) && v.has_word ? stored::found : stored::absent;
}

stored read_dosattrib(const place &at, std::uint32_t &word)
{
    dosattrib_value v;
    stored s = read_dosattrib(at, v);
    if (s == stored::found)
        word = v.word;
    return s;
}
// What user.DOSATTRIB held, through the memo (host_memo.cpp). FAT answers through an ioctl
// whose changes need not move the change time, so only answers from the extended attribute
// itself are kept.
stored cached_dosattrib(const place &at, const struct stat &st, std::uint32_t &word)
{
    int answer;
    if (host_recall_dosattrib(st, word, answer))
        return static_cast<stored>(answer);
    stored s = read_dosattrib(at, word);
    if (s != stored::unsupported)
        host_remember_dosattrib(st, s == stored::found ? word : 0, static_cast<int>(s));
    return s;
}

// Writes word into the value: inside a binary value only the attribute word changes (the create
// time and every other field stay); a text value stays text, as does a new one. With its NUL:
// the form all three readers take.
std::vector<unsigned char> updated_value(const dosattrib_value *old, std::uint32_t word)
{
    if (old != nullptr && old->form == value_form::binary) {
        std::vector<unsigned char> raw = old->raw;
        put_le32(raw.data() + old->info_at, le32(raw.data() + old->info_at) | DOSINFO_ATTRIB);
        put_le32(raw.data() + old->info_at + 4, word);
        return raw;
    }
    char text[16];
    int n = std::snprintf(text, sizeof text, "0x%x", word);
    return std::vector<unsigned char>(text, text + n + 1);
}

int write_dosattrib(const char *path, int fd, const std::vector<unsigned char> &value)
{
    int r = fd >= 0 ? fsetxattr(fd, DOSATTRIB, value.data(), value.size(), 0)
                    : setxattr(path, DOSATTRIB, value.data(), value.size(), 0);
    return r == 0 ? 0 : 1;
}

bool ntfs_word(const char *path, int fd, std::uint32_t &word)
{
    unsigned char be[4];
    ssize_t n = fd >= 0 ? fgetxattr(fd, NTFS_ATTRIB, be, sizeof be)
                        : getxattr(path, NTFS_ATTRIB, be, sizeof be);
    if (n != 4)
        return false;
    word = static_cast<std::uint32_t>(be[0]) << 24 | static_cast<std::uint32_t>(be[1]) << 16 |
           static_cast<std::uint32_t>(be[2]) << 8 | be[3];
    return true;
}

int set_ntfs_word(const char *path, int fd, std::uint32_t word)
{
    unsigned char be[4] = {static_cast<unsigned char>(word >> 24),
                           static_cast<unsigned char>(word >> 16),
                           static_cast<unsigned char>(word >> 8), static_cast<unsigned char>(word)};
    int r = fd >= 0 ? fsetxattr(fd, NTFS_ATTRIB, be, sizeof be, 0)
                    : setxattr(path, NTFS_ATTRIB, be, sizeof be, 0);
    return r == 0 ? 0 : 1;
}

// What kind of filesystem holds an entry, remembered per device: FAT keeps the attributes
// itself, and only ntfs-3g (a FUSE filesystem) and the kernel's ntfs3 can have the NTFS word, so
// other filesystems never pay for asking.
enum class fs_kind { fat, ntfs, other };

fs_kind kind_of(long type)
{
    if (type == MSDOS_SUPER_MAGIC || type == static_cast<long>(EXFAT_SUPER_MAGIC))
        return fs_kind::fat;
    return type == FUSE_MAGIC || type == NTFS3_MAGIC ? fs_kind::ntfs : fs_kind::other;
}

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

fs_kind filesystem_of(const char *path, const struct stat &st)
{
    return kind_of(fs_type_of(path, -1, st.st_dev));
}

fs_kind filesystem_of_fd(int fd)
{
    struct statfs sf;
    return fstatfs(fd, &sf) == 0 ? kind_of(static_cast<long>(sf.f_type)) : fs_kind::other;
}

bool fat_attributes(const char *path, std::uint32_t &word)
{
    host_fd f{open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    return f.fd >= 0 && ioctl(f.fd, FAT_IOCTL_GET_ATTRIBUTES, &word) == 0;
}

int set_fat_attributes(const char *path, std::uint32_t word)
{
    host_fd f{open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    return f.fd >= 0 && ioctl(f.fd, FAT_IOCTL_SET_ATTRIBUTES, &word) == 0 ? 0 : 1;
}

// The effective user, read once: the program never changes it (tests that do call
// host_reset_identity_for_tests).

uid_t effective_user()
{
    if (!m.euid_known) {
        m.euid = geteuid();
        m.euid_known = true;
    }
    return m.euid;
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
    std::set<dev_t> &devices = m.pseudo_devices;
    int &state = m.pseudo_state;
    if (state == 0) {
        static const std::set<std::string> kinds = {
            "proc",       "sysfs",     "devtmpfs",  "devpts",   "cgroup",     "cgroup2",
            "debugfs",    "tracefs",   "securityfs", "pstore",  "bpf",        "configfs",
            "fusectl",    "mqueue",    "hugetlbfs", "binfmt_misc", "autofs",  "efivarfs",
            "selinuxfs",  "rpc_pipefs", "nsfs",     "nfsd"};
        std::vector<host_mount> mounts;
        state = host_read_mounts(mounts) ? 1 : -1;
        for (const host_mount &mount : mounts)
            if (kinds.count(mount.type))
                devices.insert(mount.device);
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

void host_reset_identity()
{
    m.euid_known = false;
    m.fs_kinds.clear();
    m.pseudo_state = 0;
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

namespace {

std::uint16_t attributes_of(const std::string &host_path, const place &at, const struct stat &st)
{
    const char *path = host_path.c_str();
    std::uint16_t attrib = 0;
    if (S_ISDIR(st.st_mode))
        attrib |= ATTR_DIRECTORY;
    if (read_only(path, st))
        attrib |= ATTR_READ_ONLY;
    std::uint32_t word = 0;
    fs_kind kind = filesystem_of(path, st);
    // ntfs-3g may also show user.DOSATTRIB (as a named stream): the disk's own word wins.
    if (kind == fs_kind::ntfs && ntfs_word(path, -1, word))
        return static_cast<std::uint16_t>(attrib | (word & STORED_BITS));
    stored s = cached_dosattrib(at, st, word);
    if (s == stored::found ||
        (s == stored::unsupported && kind == fs_kind::fat && fat_attributes(path, word)))
        return static_cast<std::uint16_t>(attrib | (word & STORED_BITS));
    if (leading_dot(host_path))
        attrib |= ATTR_HIDDEN;
    if (S_ISREG(st.st_mode))
        attrib |= ATTR_ARCHIVE;
    else if (!S_ISDIR(st.st_mode))
        attrib |= ATTR_SYSTEM;
    return attrib;
}

}  // namespace

std::uint16_t host_attributes_of(const std::string &host_path, const struct stat &st)
{
    return attributes_of(host_path, place{host_path.c_str()}, st);
}

std::uint16_t host_attributes_at(int dir_fd, const char *name, const std::string &host_path,
                                 const struct stat &st, const host_ahead_result *ahead)
{
    return attributes_of(host_path, place{host_path.c_str(), dir_fd, name, ahead}, st);
}

ssize_t host_xattr_at(int dir_fd, const char *name, const char *host_path, const char *xattr,
                      void *buf, std::size_t size)
{
#ifdef SYS_getxattrat
    if (!m.no_getxattrat.load(std::memory_order_relaxed)) {
        struct {
            std::uint64_t value;
            std::uint32_t size;
            std::uint32_t flags;
        } args{reinterpret_cast<std::uintptr_t>(buf), static_cast<std::uint32_t>(size), 0};
        long n = syscall(SYS_getxattrat, dir_fd, name, AT_SYMLINK_NOFOLLOW, xattr, &args,
                         sizeof args);
        if (n >= 0 || errno != ENOSYS)
            return n;
        m.no_getxattrat.store(true, std::memory_order_relaxed);
    }
#endif
    // The directory by its handle's own link in /proc, the entry by name beneath it: no name on
    // the way that another process could swap for a link out of the drive.
    char through_handle[HOST_FD_PATH_SIZE];
    if (m.proc_fds.load(std::memory_order_relaxed) == 0)
        m.proc_fds.store(access("/proc/self/fd", X_OK) == 0 ? 1 : -1, std::memory_order_relaxed);
    if (m.proc_fds.load(std::memory_order_relaxed) > 0 && host_fd_path(through_handle, dir_fd, name))
        return lgetxattr(through_handle, xattr, buf, size);
    return lgetxattr(host_path, xattr, buf, size);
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

namespace {

// The word a value stores after a change to attrib. The text form keeps only the bits beyond the
// DOS ones (as before); a binary value keeps every bit but the four we set and the "normal" bit,
// which stands alone by definition.
std::uint32_t changed_word(const dosattrib_value *old, std::uint16_t attrib, bool keep_read_only)
{
    if (old == nullptr)
        return attrib & XATTR_BITS;
    std::uint32_t keep;
    if (old->form == value_form::binary) {
        keep = old->word & ~(STORED_BITS | 0x80u);
        if ((attrib & XATTR_BITS) == 0 && !(keep_read_only && (old->word & ATTR_READ_ONLY)))
            keep |= old->word & 0x80u;
    } else {
        keep = old->word & ~0x3Fu & ~0x80u;
    }
    if (keep_read_only)
        keep |= old->word & ATTR_READ_ONLY;  // a read-only bit kept there stays
    return keep | (attrib & XATTR_BITS);
}

// NTFS: the disk's word holds all four; ntfs-3g maps its read-only bit to the permissions.
int set_ntfs_attributes(const char *path, std::uint32_t word, std::uint16_t attrib)
{
    std::uint32_t wanted = (word & ~STORED_BITS) | (attrib & STORED_BITS);
    if ((wanted & STORED_BITS) != 0)
        wanted &= ~0x80u;
    else if ((word & STORED_BITS) != 0)
        wanted |= 0x80u;  // NTFS writes a word with none of the bits as "normal"
    return wanted == word ? 0 : set_ntfs_word(path, -1, wanted);
}

}  // namespace

int host_set_attributes_of(const std::string &host_path, const struct stat &st,
                           std::uint16_t attrib)
{
    const char *path = host_path.c_str();
    host_forget(&st);  // decide on what the file holds now
    fs_kind kind = filesystem_of(path, st);
    std::uint32_t ntfs = 0;
    if (kind == fs_kind::ntfs && ntfs_word(path, -1, ntfs))
        return set_ntfs_attributes(path, ntfs, attrib);
    std::uint16_t now = host_attributes_of(host_path, st);
    dosattrib_value old;
    stored s = read_dosattrib(place{path}, old);
    if (s == stored::unsupported && kind == fs_kind::fat) {
        // The medium keeps all four itself, read-only included (the kernel maps it to the mode).
        if ((now & STORED_BITS) == (attrib & STORED_BITS))
            return 0;
        return set_fat_attributes(path, attrib & STORED_BITS);
    }

    bool want_read_only = attrib & ATTR_READ_ONLY;
    // A read-only bit stored by Samba would keep the file read-only after we clear ours.
    bool stale_read_only = s == stored::found && (old.word & ATTR_READ_ONLY) && !want_read_only;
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
        host_forget(&st);
    if (rewrite) {
        if (s == stored::unsupported)
            return 1;  // nowhere to keep hidden, system or archive
        // Writing a user attribute takes write permission: lend it for the moment.
        bool lent = !(mode & S_IWUSR) && chmod(path, mode | S_IWUSR) == 0;
        // A binary value without a word still holds the create time: it is kept too.
        bool binary = !old.raw.empty() && old.form == value_form::binary;
        const dosattrib_value *stored_value = s == stored::found || binary ? &old : nullptr;
        std::uint32_t word = changed_word(stored_value, attrib, want_read_only);
        if (write_dosattrib(path, -1, updated_value(stored_value, word)) != 0) {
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

long host_fs_type(int fd, dev_t device)
{
    return fd >= 0 ? fs_type_of(nullptr, fd, device) : 0;
}

int host_mark_new_copy(int fd)
{
    return host_mark_new_copy(fd, FUSE_MAGIC);
}

int host_mark_new_copy(int fd, long fs_type)
{
    std::uint32_t ntfs = 0;
    if (kind_of(fs_type) == fs_kind::ntfs && ntfs_word(nullptr, fd, ntfs))
        return (ntfs & ATTR_ARCHIVE) != 0
                   ? 0
                   : set_ntfs_word(nullptr, fd, (ntfs & ~0x80u) | ATTR_ARCHIVE);
    // FAT sets the bit itself on every write, and has no user attributes to refuse us with.
    std::vector<unsigned char> value = updated_value(nullptr, ATTR_ARCHIVE);
    if (write_dosattrib(nullptr, fd, value) == 0 || xattrs_unsupported(errno))
        return 0;
    return 1;
}

int host_take_over_attributes(const std::string &old_path, const struct stat &old_st, int new_fd)
{
    const char *path = old_path.c_str();
    int failed = 0;
    fs_kind kind = filesystem_of_fd(new_fd);
    std::uint16_t old_attrib = host_attributes_of(old_path, old_st);
    std::uint32_t carried =
        (old_attrib & (ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM)) | ATTR_ARCHIVE;
    std::uint32_t ntfs = 0;
    if (kind == fs_kind::ntfs && ntfs_word(nullptr, new_fd, ntfs)) {
        std::uint32_t wanted = (ntfs & ~(STORED_BITS | 0x80u)) | carried;
        if (wanted != ntfs && set_ntfs_word(nullptr, new_fd, wanted) != 0)
            failed = 1;
    } else if (kind == fs_kind::fat) {
        if (ioctl(new_fd, FAT_IOCTL_SET_ATTRIBUTES, &carried) != 0)
            failed = 1;
    } else {
        // The stored value goes over as it was, with the archive bit of a fresh write; an
        // entry without one gets the bits it read as (a leading dot's hidden included).
        std::vector<unsigned char> raw;
        stored s = read_raw(place{path}, -1, DOSATTRIB, raw);
        std::vector<unsigned char> value;
        dosattrib_value old;
        if (s == stored::found && parse_dosattrib(raw, old))
            value = updated_value(&old, old.has_word ? old.word | ATTR_ARCHIVE
                                                     : carried & XATTR_BITS);
        else if (s == stored::found)
            value = raw;  // a form we do not know is someone's data: kept as it is
        else
            value = updated_value(nullptr, carried & XATTR_BITS);
        if (write_dosattrib(nullptr, new_fd, value) != 0 && !xattrs_unsupported(errno))
            failed = 1;
    }
    // The permissions last: without write bits the attribute could no longer be written. FAT and
    // ntfs-3g keep no permissions of their own; their read-only bit went with the attributes.
    struct stat now;
    mode_t mode = old_st.st_mode & 07777;
    if (kind == fs_kind::other && fstat(new_fd, &now) == 0 && (now.st_mode & 07777) != mode &&
        fchmod(new_fd, mode) != 0)
        failed = 1;
    return failed;
}

// DOS names nothing by "" or a bare "C:"; reading them as the current directory would let an
// empty argument stand for a directory.
bool host_names_nothing(const char *path)
{
    return path[0] == '\0' || (path[1] == ':' && path[2] == '\0');
}

int dos_get_attributes(const char *path, std::uint16_t *attrib)
{
    int result;
    const host_target *t = host_names_nothing(path) ? nullptr : host_resolve_once(path, result);
    if (t == nullptr || result != 0 || !t->exists)
        return DOS_ERR_FILE_NOT_FOUND;
    *attrib = host_attributes_of(*t);
    return 0;
}

int dos_set_attributes(const char *path, std::uint16_t attrib)
{
    host_target &t = m.scratch_target;
    if (host_names_nothing(path) || host_resolve(path, t) != 0 || !t.exists || t.is_root)
        return DOS_ERR_FILE_NOT_FOUND;
    // The volume and directory bits are not the caller's to set (DOS refuses them too); a
    // directory may carry its own directory bit through.
    if ((attrib & ATTR_VOLUME) || ((attrib & ATTR_DIRECTORY) && !S_ISDIR(t.st.st_mode)))
        return DOS_ERR_ACCESS_DENIED;
    host_forget(nullptr);
    if (t.pending >= 0)
        return host_set_attributes_of(t.host, t.st, attrib) == 0 ? 0 : DOS_ERR_ACCESS_DENIED;
    // Changed through a handle on the very entry that was resolved: a name swapped for a link
    // since can lead nowhere else.
    int fd = host_open_entry(t, O_PATH);
    struct stat st;
    if (fd < 0)
        return DOS_ERR_FILE_NOT_FOUND;
    int result = DOS_ERR_ACCESS_DENIED;
    if (fstat(fd, &st) == 0 && st.st_dev == t.st.st_dev && st.st_ino == t.st.st_ino) {
        char handle_path[HOST_FD_PATH_SIZE];
        host_fd_path(handle_path, fd);
        result = host_set_attributes_of(handle_path, st, attrib) == 0 ? 0 : DOS_ERR_ACCESS_DENIED;
    }
    ::close(fd);
    return result;
}

// The attribute query succeeds exactly when the path resolves to an entry, so the attributes
// themselves (an extended-attribute read) are not needed.
bool dos_exists(const char *path)
{
    int result;
    const host_target *t = host_names_nothing(path) ? nullptr : host_resolve_once(path, result);
    return t != nullptr && result == 0 && t->exists;
}
