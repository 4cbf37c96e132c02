// The table of filesystem kinds, and the kernel's pseudo-filesystems. Adding a kind is adding a
// row here (and a test on the real filesystem: doc/design.md says where).
#include "kinds/kinds.h"

#include <cstring>
#include <iterator>

namespace {

using enum host_store_id;
using enum host_unnamed;
using enum host_case;
using enum host_room_accounting;
using enum host_locks;

constexpr std::uint64_t FAT_FILE_MAX = 0xFFFFFFFFull;  // FAT keeps sizes in 32 bits
constexpr const char *WINDOWS_FORBIDDEN = "\"*:<>?\\|";
constexpr std::int64_t MS = 1'000'000;

// The values are what the host has done for each kind: a FUSE filesystem may be ntfs-3g
// (fuseblk), exFAT's FUSE driver, sshfs or a mirror of ext4, and f_type cannot tell them apart,
// so its row asks its own word first, and its time step is the finest until measured. Time
// steps: FAT writes two seconds (DOS stamps alone), exFAT 10 ms, NTFS and SMB 100 ns.
constexpr host_fs_kind KINDS[] = {
    // name       magic        store       ahead  step      syncfs locks  unnamed file_max      forbidden          ctl    max  case   room
    {"ext4",      0xEF53,      dosattrib,  true,  1,        true, trusted,  yes,    0,            "",                true,  255, kept, exact},
    {"xfs",       0x58465342,  dosattrib,  true,  1,        true, trusted,  yes,    0,            "",                true,  255, kept, exact},
    {"btrfs",     0x9123683E,  dosattrib,  true,  1,        true, trusted,  yes,    0,            "",                true,  255, kept, exact},
    {"tmpfs",     0x01021994,  dosattrib,  true,  1,        true, trusted,  yes,    0,            "",                true,  255, kept, exact},
    {"vfat",      0x4D44,      fat_bits,   false, 0,        true, trusted,  no,     FAT_FILE_MAX, WINDOWS_FORBIDDEN, false, 255, blind, clusters},
    {"exfat",     0x2011BAB0,  fat_bits,   false, 10 * MS,  true, trusted,  no,     0,            WINDOWS_FORBIDDEN, false, 255, blind, clusters},
    {"ntfs3",     0x5346544E,  ntfs_word,  false, 100,      true, trusted,  no,     0,            "",                true,  255, kept, loose},
    {"fuse",      0x65735546,  ntfs_word,  true,  1,        false, on_block_device, ask,    0,            "",                true,  255, maybe, loose},
    {"cifs",      0xFF534D42,  share_word, false, 100,      false, server_unless_nobrl, no,     0,            WINDOWS_FORBIDDEN, false, 255, blind, loose},
    {"smb3",      0xFE534D42,  share_word, false, 100,      false, server_unless_nobrl, no,     0,            WINDOWS_FORBIDDEN, false, 255, blind, loose},
    {"nfs",       0x6969,      dosattrib,  true,  1,        false, nfs4_server, no,     0,            "",                true,  255, kept, loose},
    {"smbfs",     0x517B,      dosattrib,  true,  1,        false, untrusted, no,     0,            "",                true,  255, kept, loose},
    {"afs",       0x5346414F,  dosattrib,  true,  1,        false, untrusted, no,     0,            "",                true,  255, kept, loose},
    {"coda",      0x73757245,  dosattrib,  true,  1,        false, untrusted, no,     0,            "",                true,  255, kept, loose},
    {"9p",        0x01021997,  dosattrib,  true,  1,        false, untrusted, ask,    0,            "",                true,  255, kept, loose},
    {"ceph",      0x00C36400,  dosattrib,  true,  1,        false, untrusted, ask,    0,            "",                true,  255, kept, loose},
    // statfs failed: nothing is assumed of its medium or its peers.
    {"untold",    0,           dosattrib,  true,  1,        false, untrusted, ask,    0,            "",                true,  255, kept, loose},
};
// Any other local filesystem (ext2, f2fs, zfs...).
constexpr host_fs_kind OTHER =
    {"other",     -1,          dosattrib,  true,  1,        true, trusted,  ask,    0,            "",                true,  255, kept, loose};

struct pseudo_kind {
    const char *type;  // as the mount table names it
    long magic;        // 0: none of its own (devtmpfs shows tmpfs's)
};
constexpr pseudo_kind PSEUDO[] = {
    {"proc", 0x9FA0},           {"sysfs", 0x62656572},      {"devtmpfs", 0},
    {"devpts", 0x1CD1},         {"cgroup", 0x27E0EB},       {"cgroup2", 0x63677270},
    {"debugfs", 0x64626720},    {"tracefs", 0x74726163},    {"securityfs", 0x73636673},
    {"pstore", 0x6165676C},     {"bpf", 0xCAFE4A11},        {"configfs", 0x62656570},
    {"fusectl", 0x65735543},    {"mqueue", 0x19800202},     {"hugetlbfs", 0x958458F6},
    {"binfmt_misc", 0x42494E4D}, {"autofs", 0x0187},        {"efivarfs", 0xDE5E81E4},
    {"selinuxfs", 0xF97CFF8C},  {"rpc_pipefs", 0},          {"nsfs", 0x6E736673},
    {"nfsd", 0},
};

}  // namespace

const host_fs_kind &host_kind_of_type(long fs_type)
{
    // statfs's f_type is a signed long: a magic with the top bit set comes back negative.
    auto type = static_cast<std::uint32_t>(fs_type);
    for (const host_fs_kind &kind : KINDS)
        if (static_cast<std::uint32_t>(kind.magic) == type)
            return kind;
    return OTHER;
}

const host_fs_kind &host_kind_untold()
{
    return host_kind_of_type(0x65735546);
}

const host_fs_kind *host_fs_kinds(std::size_t &count)
{
    count = std::size(KINDS);
    return KINDS;
}

host_room_accounting host_room_accounting_of(long fs_type)
{
    return host_kind_of_type(fs_type).room;
}

bool host_fs_remote(long fs_type)
{
    const host_fs_kind &kind = host_kind_of_type(fs_type);
    return !kind.syncfs_reaches || kind.locks != host_locks::trusted;
}

bool host_pseudo_type_name(const char *type)
{
    for (const pseudo_kind &kind : PSEUDO)
        if (std::strcmp(kind.type, type) == 0)
            return true;
    return false;
}

bool host_pseudo_magic(long fs_type)
{
    auto type = static_cast<std::uint32_t>(fs_type);
    for (const pseudo_kind &kind : PSEUDO)
        if (kind.magic != 0 && static_cast<std::uint32_t>(kind.magic) == type)
            return true;
    return false;
}
