// The kinds of filesystems the host tells apart, one row each: what the rest of the host asks of
// the filesystem a file lies on. A kind is told by statfs's f_type; no other file tests one.
#pragma once

#include <cstdint>
#include <sys/types.h>

// Where a kind keeps hidden, system and archive (attrib/'s store table has a row for each).
enum class host_store_id {
    dosattrib,   // Samba's user.DOSATTRIB, else what the entry is
    ntfs_word,   // the disk's own word (system.ntfs_attrib_be), else user.DOSATTRIB
    share_word,  // an SMB server's word (user.cifs.dosattrib), else user.DOSATTRIB
    fat_bits,    // the medium's own bits (the FAT ioctls); no extended attributes at all
};
// Whether names differing in case alone are the same name there; maybe: a FUSE filesystem may be
// anything (exFAT among them), so its names are taken as folding where that matters.
enum class host_case { kept, blind, maybe };
// How a filesystem's free space answers for a new file: exactly, its data blocks and the
// blocks that map them both shown in st_blocks (ext2/3/4, XFS, btrfs, tmpfs); by cluster chains
// in a directory that may need one cluster more for the new name (FAT, exFAT); or loosely (a
// share's server, FUSE, NTFS, any other).
enum class host_room_accounting { exact, clusters, loose };
// Whether a lock we cannot take proves its holder lives, whatever machine or namespace it runs
// in: one kernel sees every holder (a local disk; FUSE over a block device of this machine,
// fuseblk), or the server keeps the locks (SMB unless mounted nobrl; NFS v4 unless its locks are
// local), or never.
enum class host_locks { trusted, on_block_device, server_unless_nobrl, nfs4_server, untrusted };
// Whether a kind takes unnamed files (O_TMPFILE). The door tries wherever a directory has not
// refused one yet: a kernel may add them (FUSE has, lately), so the row tells what to expect.
enum class host_unnamed { yes, no, ask };

struct host_fs_kind {
    const char *name;
    long magic;                  // statfs f_type; 0: the type could not be told
    host_store_id store;
    bool dosattrib_ahead;        // readers ahead read user.DOSATTRIB: it is the kind's first store
    std::int64_t time_step;      // ns between the times it is known to keep; 0: DOS stamps
                                 // alone (a target's filesystem is measured once per run too)
    bool syncfs_reaches;         // false: syncfs may not reach the medium, each copy is flushed
    host_locks locks;            // whether another run's lock proves it lives
    host_unnamed unnamed;
    std::uint64_t file_max;      // the largest file it takes; 0: no limit to check before writing
    const char *name_forbidden;  // characters its names may not hold beyond '/' and NUL
    bool name_controls;          // its names may hold control characters
    int name_max;                // length of a name: UTF-16 units on FAT, NTFS, SMB; else bytes
    host_case case_blind;        // names differing in case alone are the same name
    host_room_accounting room;   // how its free space answers for a new file
};

// The row of a filesystem type (statfs f_type); a type no row names gets the row of "other",
// a local disk's.
const host_fs_kind &host_kind_of_type(long fs_type);
// The kind assumed where the type of a new copy's filesystem cannot be told: the one that may be
// anything (FUSE), so that a share's word or an NTFS word is never overwritten by a guess.
const host_fs_kind &host_kind_untold();
// How the free space of a filesystem of type fs_type answers for a new file (its row's room).
host_room_accounting host_room_accounting_of(long fs_type);
// The rows, for tests and the design document's table.
const host_fs_kind *host_fs_kinds(std::size_t &count);

// True for a filesystem that is not a local disk's own: FUSE (which may be anything, sshfs
// included), a network filesystem, or a kind not told (0). Its syncfs may not reach the medium
// behind it, and other machines may share it, so a lock seen here proves nothing there.
bool host_fs_remote(long fs_type);

// Kernel pseudo-filesystems (proc, sysfs...): by the mount table's type name, or, where that
// table cannot be read, by f_type (devtmpfs then passes for tmpfs).
bool host_pseudo_type_name(const char *type);
bool host_pseudo_magic(long fs_type);
