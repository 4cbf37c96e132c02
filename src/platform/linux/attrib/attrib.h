// Attribute words of host entries and the stores that keep them.
#pragma once

#include <cstdint>
#include <string>

#include <sys/types.h>

#include "host.h"

struct host_target;
// --- Attributes (attrib/) -----------------------------------------------------------------------
struct host_ahead_result;  // read ahead (lookup/)
// True for "" and a bare drive designator, which name no entry.
bool host_names_nothing(const char *path);
// The DOS attribute word of a host entry, given its status (stat, a link followed): directory,
// read-only from the permission bits (and a read-only bit stored in the attribute store),
// hidden, system and archive from the store: the NTFS word (system.ntfs_attrib_be), else
// user.DOSATTRIB (text "0x.." or Samba's binary versions 3, 4 and 5), else the FAT attributes,
// else the fallbacks (leading dot hidden; neither regular nor directory system; regular files
// archive). host_path may reach the entry through a handle ("/proc/self/fd/N[/name]"): every
// call made on it follows links.
std::uint16_t host_attributes_of(const std::string &host_path, const struct stat &st);
// The same for the entry name of the directory handle dir_fd (host_path: its path): the
// attribute store is read through the handle, no path walked from the top.
// ahead, when given, holds user.DOSATTRIB as a reader read it a moment ago.
std::uint16_t host_attributes_at(int dir_fd, const char *name, const std::string &host_path,
                                 const struct stat &st, const host_ahead_result *ahead = nullptr);
// The extended attribute xattr of the entry name of dir_fd (host_path: its path), no link
// followed: through the handle where the kernel has getxattrat. Safe on any thread.
ssize_t host_xattr_at(int dir_fd, const char *name, const char *host_path, const char *xattr,
                      void *buf, std::size_t size);
// Name of the extended attribute that holds Samba's DOS attributes.
constexpr const char *HOST_DOSATTRIB = "user.DOSATTRIB";
// The same for a resolved entry, with the system bit of links to directories and of mount
// points of kernel pseudo-filesystems; a root is a plain directory.
std::uint16_t host_attributes_of(const host_target &t);
// What a change of attributes did: failed or not; touched: it wrote user.DOSATTRIB or the
// permissions (or tried to), so what is remembered of the entry is stale now.
struct host_attr_change {
    bool failed = false;
    bool touched = false;
};
// Sets read-only, hidden, system and archive of an existing host entry (other bits ignored).
// Hidden, system or archive that cannot be stored (no user extended attributes, no FAT) fail
// unless unchanged. Called by publish/'s door (host_door_set_attributes), which forgets what
// the caches knew of the entry.
host_attr_change host_set_attributes_of(const std::string &host_path, const struct stat &st,
                                        std::uint16_t attrib);
// A new copy (fd: open for writing) records its archive bit where Samba shows it: in
// user.DOSATTRIB, in the disk's own word on NTFS, or in the server's word on a share. A filesystem without user extended
// attributes (FAT sets the bit itself) is not an error. 0 or errno. Safe on any thread (the
// maker of unnamed files calls it); publish/ alone calls it, on copies no cache knows yet.
int host_mark_new_copy(int fd);
// The same where the filesystem's type is known (host_fs_type): only NTFS is asked for its word.
int host_mark_new_copy(int fd, long fs_type);
// The filesystem type (statfs f_type) of device, which fd is on; remembered per device, 0 when
// it cannot be told.
long host_fs_type(int fd, dev_t device);
// True where the entries of device (fd is on it) take hidden, system and archive from
// user.DOSATTRIB first, so that reading it ahead pays: not on FAT, whose kernel drivers keep no
// extended attributes, nor on NTFS or a share, which keep their own word, nor where the
// filesystem answered that it keeps no user attributes.
bool host_reads_dosattrib(int fd, dev_t device);
// Filesystem types (statfs f_type) the host tells apart beyond what <linux/magic.h> names.
constexpr long HOST_FUSE_MAGIC = 0x65735546;
constexpr long HOST_EXFAT_MAGIC = 0x2011BAB0;
constexpr long HOST_NTFS3_MAGIC = 0x5346544E;  // the kernel's ntfs3
constexpr long HOST_CIFS_MAGIC = 0xFF534D42;
constexpr long HOST_SMB2_MAGIC = 0xFE534D42;
// True for a filesystem that is not a local disk's own: FUSE (which may be anything, sshfs
// included), a network filesystem, or a kind not told (0). Its syncfs may not reach the medium
// behind it, and other machines may share it, so a lock seen here proves nothing there.
bool host_fs_remote(long fs_type);
// True where the files of a filesystem keep Unix permission bits of their own: not on FAT or
// exFAT, a share or NTFS (nor any FUSE filesystem, which cannot be told from ntfs-3g by its type),
// which derive them from the mount or map them onto their read-only attribute. fs_type as
// host_fs_type gives it; 0 asks fd.
bool host_keeps_modes(long fs_type, int fd);
// The successor of a replaced copy (new_fd: open for writing) takes over what an in-place
// truncation of the old one (old_path, old_st: its status) would have kept: hidden and system,
// the stored user.DOSATTRIB value (a binary one kept whole, with its create time) with the
// archive bit set, the permission bits, the FAT attributes, the NTFS attribute word, a share's
// word. 0, or the errno of what could not be carried over. On a share, hidden and read-only can
// only be given once the copy is named: *after_naming (when given) is then the word for
// host_set_share_word, else left as it was. publish/ alone calls it.
int host_take_over_attributes(const std::string &old_path, const struct stat &old_st, int new_fd,
                              std::uint32_t *after_naming = nullptr);
// The same for a resolved older copy, read through a handle of that very entry (checked by
// device and inode): one exchanged since for a link leads nowhere else; nothing is carried over
// then (the new copy is marked as new) and the answer is non-zero.
int host_take_over_attributes(const host_target &old, int new_fd,
                              std::uint32_t *after_naming = nullptr);
// Sets the share's attribute word of the named copy fd (host_take_over_attributes). 0 or errno.
// Async-signal-safe (one call); any thread.
int host_set_share_word(int fd, std::uint32_t word);
// True for a directory on which a kernel pseudo-filesystem (proc, sysfs...) is mounted.
bool host_is_pseudo_fs(const std::string &host_path, const struct stat &st);
// Reads the effective user and the filesystems' kinds afresh (host_reset_for_tests).
void host_reset_identity();


// Tests only (host_reset_for_tests): the part back as at start.
void host_reset_attrib_for_tests();
