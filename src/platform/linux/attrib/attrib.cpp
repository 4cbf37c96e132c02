// DOS attributes of host entries: the attribute word read and changed. Directory and read-only
// come from the host's own file type and permission bits; hidden, system and archive from the
// first store the entry has: the disk's own word on NTFS (attrib/ntfs_store.cpp), the server's
// word on an SMB share (attrib/cifs_store.cpp), user.DOSATTRIB (attrib/dosattrib_store.cpp), the medium's own bits on FAT
// (attrib/fat_store.cpp), or else from what the entry is (a leading dot is hidden, a device or
// FIFO is system, a regular file is archive).
//
// Paths may be the "/proc/self/fd/N" forms that reach an entry through a handle: every call here
// follows links (getxattr, setxattr, chmod, open, statfs), so such a path reaches that entry and
// no name is looked up again. The changes are publish/'s to call (its door forgets what the
// caches knew of the entry): the attribute changes of a named entry, and the marks of a new
// copy, which no cache knows yet.
#include "attrib/stores.h"
#include "lookup/lookup.h"
#include "publish/publish.h"
#include "threads/threads.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

host_attrib_part &m = attrib_state();

// Read-only for this process: the owner's write bit is clear (so 0444 is read-only for root
// too), or someone else's file it may not write. The process's own files need no access call.
bool read_only(const char *path, const struct stat &st)
{
    if (!(st.st_mode & S_IWUSR))
        return true;
    uid_t me = host_effective_user();
    if (me == 0 || st.st_uid == me)
        return false;
    return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0;
}

bool leading_dot(const std::string &host_path)
{
    std::size_t slash = host_path.rfind('/');
    return slash + 1 < host_path.size() && host_path[slash + 1] == '.';
}

// Hidden, system and archive of an entry no store speaks for: a leading dot is hidden, a
// device or FIFO is system, a regular file is archive.
std::uint16_t unstored_bits(const std::string &host_path, const struct stat &st)
{
    std::uint16_t bits = leading_dot(host_path) ? ATTR_HIDDEN : 0;
    if (S_ISREG(st.st_mode))
        bits |= ATTR_ARCHIVE;
    else if (!S_ISDIR(st.st_mode))
        bits |= ATTR_SYSTEM;
    return bits;
}

// host_path names the entry (its leading dot is hidden); every call is made on at.path, which
// may be the pinned form of the same entry.
std::uint16_t attributes_of(const std::string &host_path, const host_attr_place &at,
                            const struct stat &st)
{
    const char *path = at.path;
    std::uint16_t attrib = 0;
    if (S_ISDIR(st.st_mode))
        attrib |= ATTR_DIRECTORY;
    if (read_only(path, st))
        attrib |= ATTR_READ_ONLY;
    std::uint32_t word = 0;
    fs_kind kind = host_filesystem_of(path, st);
    // ntfs-3g may also show user.DOSATTRIB (as a named stream): the disk's own word wins.
    if (kind == fs_kind::ntfs && host_ntfs_word(path, -1, word))
        return static_cast<std::uint16_t>(attrib | (word & HOST_STORED_BITS));
    // Not through the memo: the server's word changes without the client's change time.
    if (kind == fs_kind::cifs && host_cifs_word(at, -1, word))
        return static_cast<std::uint16_t>(attrib | (word & HOST_STORED_BITS));
    // FAT's kernel drivers keep no extended attributes: its own bits are the store.
    stored s = kind == fs_kind::fat ? stored::unsupported : host_cached_dosattrib(at, st, word);
    if (s == stored::found ||
        (s == stored::unsupported && kind == fs_kind::fat && host_fat_attributes(path, word)))
        return static_cast<std::uint16_t>(attrib | (word & HOST_STORED_BITS));
    return static_cast<std::uint16_t>(attrib | unstored_bits(host_path, st));
}

// What the entry's own status tells, no store read: for an entry that is no longer the one
// resolved, where any store read could reach another file.
std::uint16_t attributes_from_status(const std::string &host_path, const struct stat &st)
{
    std::uint16_t attrib = S_ISDIR(st.st_mode) ? ATTR_DIRECTORY : 0;
    if (!(st.st_mode & S_IWUSR))
        attrib |= ATTR_READ_ONLY;
    return static_cast<std::uint16_t>(attrib | unstored_bits(host_path, st));
}

// A resolved entry pinned: an O_PATH handle of that very entry (checked by device and inode),
// reached as /proc/self/fd/N, so that every call made by path reaches that file even when its
// name has been exchanged since for a link out of the drive.
struct pinned_entry {
    host_fd handle{-1};
    char path[HOST_FD_PATH_SIZE] = {};
};

bool pin(const host_target &t, pinned_entry &p)
{
    p.handle.fd = host_open_entry(t, O_PATH);
    struct stat st;
    if (p.handle.fd < 0 || fstat(p.handle.fd, &st) != 0 || st.st_dev != t.st.st_dev ||
        st.st_ino != t.st.st_ino)
        return false;
    return host_fd_path(p.path, p.handle.fd);
}

// --- Steps of host_set_attributes_of ------------------------------------------------------------

// The permission bits a change to attrib ends with. Only a change of the read-only bit touches
// them: clearing the archive bit of a file that is read-only by its stored attribute must not
// take its write bits away.
mode_t final_mode_of(mode_t mode, std::uint16_t now, std::uint16_t attrib)
{
    bool want_read_only = attrib & ATTR_READ_ONLY;
    bool was_read_only = now & ATTR_READ_ONLY;
    if (want_read_only && !was_read_only)
        return mode & ~static_cast<mode_t>(0222);
    if (!want_read_only && !(mode & S_IWUSR))
        return mode | S_IWUSR;
    return mode;
}

// Writes the new word into user.DOSATTRIB (s, old: what is there). Writing a user attribute
// takes write permission: lent for the moment; mode is the mode the entry has afterwards.
bool rewrite_dosattrib(const char *path, stored s, const dosattrib_value &old, std::uint16_t attrib,
                       mode_t &mode)
{
    if (s == stored::unsupported)
        return false;  // nowhere to keep hidden, system or archive
    bool lent = !(mode & S_IWUSR) && chmod(path, mode | S_IWUSR) == 0;
    // A binary value without a word still holds the create time: it is kept too.
    bool binary = !old.raw.empty() && old.form == value_form::binary;
    const dosattrib_value *stored_value = s == stored::found || binary ? &old : nullptr;
    std::uint32_t word = host_changed_word(stored_value, attrib, attrib & ATTR_READ_ONLY);
    if (host_write_dosattrib(path, -1, host_updated_value(stored_value, word)) != 0) {
        if (lent)
            chmod(path, mode);
        return false;
    }
    if (lent)
        mode |= S_IWUSR;
    return true;
}

// The stored value goes over to the new copy as it was, with the archive bit of a fresh write;
// an entry without one gets the bits it read as (a leading dot's hidden included).
std::vector<unsigned char> carried_dosattrib(const char *old_path, std::uint32_t carried)
{
    std::vector<unsigned char> raw;
    stored s = host_read_raw(host_attr_place{old_path}, -1, HOST_DOSATTRIB, raw);
    dosattrib_value old;
    if (s == stored::found && host_parse_dosattrib(raw, old))
        return host_updated_value(&old, old.has_word ? old.word | ATTR_ARCHIVE
                                                     : carried & HOST_XATTR_BITS);
    if (s == stored::found)
        return raw;  // a form we do not know is someone's data: kept as it is
    return host_updated_value(nullptr, carried & HOST_XATTR_BITS);
}

// On a share the new copy is a dot-named temporary, whose hidden bit the server derives from its
// name and does not keep (Samba's "hide dot files"), and a read-only bit would have the server
// refuse the stamp and the rename: the word gets both once the copy is named
// (host_set_share_word). 0 or errno; *after_naming the word to set then, or 0.
int take_over_on_share(int new_fd, std::uint32_t carried, std::uint32_t *after_naming)
{
    std::uint32_t now = 0;
    if (!host_cifs_word(host_attr_place{nullptr}, new_fd, now))
        return 0;  // the share shows no word (mounted nouser_xattr): nothing to carry it in
    const std::uint32_t late = ATTR_HIDDEN | ATTR_READ_ONLY;
    // The hidden bit the temporary shows for its dot is the server's guess, kept once written.
    std::uint32_t early = host_cifs_word_with(now, carried & ~late);
    int failed = early != now ? host_set_cifs_word(nullptr, new_fd, early) : 0;
    if (after_naming != nullptr && (carried & late) != 0)
        *after_naming = host_cifs_word_with(now, carried);
    return failed;
}

// old_name names the older copy (its leading dot is hidden); every call is made on old_path.
int take_over(const std::string &old_name, const char *old_path, const struct stat &old_st,
              int new_fd, std::uint32_t *after_naming)
{
    int failed = 0;
    fs_kind kind = host_filesystem_of_fd(new_fd);
    std::uint16_t old_attrib = attributes_of(old_name, host_attr_place{old_path}, old_st);
    std::uint32_t carried =
        (old_attrib & (ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM)) | ATTR_ARCHIVE;
    std::uint32_t ntfs = 0;
    if (kind == fs_kind::ntfs && host_ntfs_word(nullptr, new_fd, ntfs)) {
        std::uint32_t wanted = (ntfs & ~(HOST_STORED_BITS | HOST_NTFS_NORMAL)) | carried;
        if (wanted != ntfs)
            failed = host_set_ntfs_word(nullptr, new_fd, wanted);
    } else if (kind == fs_kind::fat) {
        failed = host_set_fat_attributes(nullptr, new_fd, carried);
    } else if (kind == fs_kind::cifs) {
        failed = take_over_on_share(new_fd, carried, after_naming);
    } else {
        int err = host_write_dosattrib(nullptr, new_fd, carried_dosattrib(old_path, carried));
        if (err != 0 && !host_xattrs_unsupported(err))
            failed = err;
    }
    // The permissions last: without write bits the attribute could no longer be written. FAT,
    // ntfs-3g and a share keep no permissions of their own; their read-only bit goes with the
    // attributes.
    struct stat now;
    mode_t mode = old_st.st_mode & 07777;
    if (kind == fs_kind::other && fstat(new_fd, &now) == 0 && (now.st_mode & 07777) != mode &&
        fchmod(new_fd, mode) != 0)
        failed = errno;
    return failed;
}

}  // namespace

std::uint16_t host_attributes_of(const std::string &host_path, const struct stat &st)
{
    return attributes_of(host_path, host_attr_place{host_path.c_str()}, st);
}

std::uint16_t host_attributes_at(int dir_fd, const char *name, const std::string &host_path,
                                 const struct stat &st, const host_ahead_result *ahead)
{
    return attributes_of(host_path, host_attr_place{host_path.c_str(), dir_fd, name, ahead}, st);
}

std::uint16_t host_attributes_of(const host_target &t)
{
    if (t.is_root)
        return ATTR_DIRECTORY;
    // A copy not yet named is reached through its own descriptor already.
    if (t.pending >= 0)
        return host_attributes_of(t.host, t.st);
    pinned_entry p;
    if (!pin(t, p))
        return attributes_from_status(t.host, t.st);
    std::uint16_t attrib = attributes_of(t.host, host_attr_place{p.path}, t.st);
    // Links to directories and pseudo-filesystems are system entries: no walk follows them.
    if (S_ISDIR(t.st.st_mode) && (t.is_link || host_is_pseudo_fs(p.path, t.st)))
        attrib |= ATTR_SYSTEM;
    return attrib;
}

host_attr_change host_set_attributes_of(const std::string &host_path, const struct stat &st,
                                        std::uint16_t attrib)
{
    const char *path = host_path.c_str();
    fs_kind kind = host_filesystem_of(path, st);
    std::uint32_t ntfs = 0;
    if (kind == fs_kind::ntfs && host_ntfs_word(path, -1, ntfs))
        return {host_set_ntfs_attributes(path, ntfs, attrib) != 0, false};
    // A share keeps all four in the server's word; the client shows read-only in the mode.
    std::uint32_t share = 0;
    if (kind == fs_kind::cifs && host_cifs_word(host_attr_place{path}, -1, share))
        return {host_set_cifs_attributes(path, share, attrib) != 0,
                host_cifs_word_with(share, attrib) != share};
    std::uint16_t now = host_attributes_of(host_path, st);
    dosattrib_value old;
    stored s = host_read_dosattrib(host_attr_place{path}, old);
    if (s == stored::unsupported && kind == fs_kind::fat) {
        // The medium keeps all four itself, read-only included (the kernel maps it to the mode).
        if ((now & HOST_STORED_BITS) == (attrib & HOST_STORED_BITS))
            return {};
        return {host_set_fat_attributes(path, -1, attrib & HOST_STORED_BITS) != 0, false};
    }
    // A read-only bit stored by Samba would keep the file read-only after we clear ours.
    bool stale_read_only =
        s == stored::found && (old.word & ATTR_READ_ONLY) && !(attrib & ATTR_READ_ONLY);
    bool rewrite = (now & HOST_XATTR_BITS) != (attrib & HOST_XATTR_BITS) || stale_read_only;
    mode_t mode = st.st_mode & 07777;
    mode_t final_mode = final_mode_of(mode, now, attrib);
    host_attr_change change{false, rewrite || final_mode != mode};
    if (rewrite && !rewrite_dosattrib(path, s, old, attrib, mode))
        change.failed = true;
    else if (final_mode != mode && chmod(path, final_mode) != 0)
        change.failed = true;
    return change;
}

int host_mark_new_copy(int fd)
{
    // Rare (the directory's type was not told): a share must not get user.DOSATTRIB.
    struct statfs sf;
    return host_mark_new_copy(fd, fstatfs(fd, &sf) == 0 ? static_cast<long>(sf.f_type)
                                                          : HOST_FUSE_MAGIC);
}

int host_mark_new_copy(int fd, long fs_type)
{
    std::uint32_t share = 0;
    if (host_kind_of(fs_type) == fs_kind::cifs) {
        if (!host_cifs_word(host_attr_place{nullptr}, fd, share) || (share & ATTR_ARCHIVE) != 0)
            return 0;
        return host_set_cifs_word(nullptr, fd, host_cifs_word_with(share, share | ATTR_ARCHIVE));
    }
    std::uint32_t ntfs = 0;
    if (host_kind_of(fs_type) == fs_kind::ntfs && host_ntfs_word(nullptr, fd, ntfs))
        return (ntfs & ATTR_ARCHIVE) != 0
                   ? 0
                   : host_set_ntfs_word(nullptr, fd, (ntfs & ~HOST_NTFS_NORMAL) | ATTR_ARCHIVE);
    // FAT sets the bit itself on every write, and has no user attributes to refuse us with.
    int err = host_write_dosattrib(nullptr, fd, host_updated_value(nullptr, ATTR_ARCHIVE));
    return err == 0 || host_xattrs_unsupported(err) ? 0 : err;
}

int host_take_over_attributes(const host_target &old, int new_fd, std::uint32_t *after_naming)
{
    pinned_entry p;
    if (old.pending >= 0)
        return host_take_over_attributes(old.host, old.st, new_fd, after_naming);
    // The older copy is no longer the file decided on: nothing of it is carried over.
    if (!pin(old, p)) {
        host_mark_new_copy(new_fd);
        return EAGAIN;
    }
    return take_over(old.host, p.path, old.st, new_fd, after_naming);
}

int host_take_over_attributes(const std::string &old_path, const struct stat &old_st, int new_fd,
                              std::uint32_t *after_naming)
{
    return take_over(old_path, old_path.c_str(), old_st, new_fd, after_naming);
}

int host_set_share_word(int fd, std::uint32_t word)
{
    return host_set_cifs_word(nullptr, fd, word);
}


// DOS names nothing by "" or a bare "C:"; reading them as the current directory would let an
// empty argument stand for a directory.
bool host_names_nothing(const char *path)
{
    return path[0] == '\0' || (path[1] == ':' && path[2] == '\0');
}

int dos_get_attributes(const char *path, std::uint16_t *attrib)
{
    HOST_ASSERT_MAIN();
    int result;
    const host_target *t = host_names_nothing(path) ? nullptr : host_resolve_once(path, result);
    if (t == nullptr || result != 0 || !t->exists)
        return DOS_ERR_FILE_NOT_FOUND;  // fixed: DOS says so for any name it cannot reach
    *attrib = host_attributes_of(*t);
    return 0;
}

int dos_set_attributes(const char *path, std::uint16_t attrib)
{
    HOST_ASSERT_MAIN();
    host_reason_begin();
    host_target &t = m.scratch_target;
    if (host_names_nothing(path) || host_resolve(path, t) != 0 || !t.exists || t.is_root)
        return DOS_ERR_FILE_NOT_FOUND;  // fixed: DOS says so for any name it cannot reach
    // The volume and directory bits are not the caller's to set (DOS refuses them too); a
    // directory may carry its own directory bit through.
    if ((attrib & ATTR_VOLUME) || ((attrib & ATTR_DIRECTORY) && !S_ISDIR(t.st.st_mode)))
        return DOS_ERR_ACCESS_DENIED;
    return host_door_set_attributes(t, attrib);
}

// The attribute query succeeds exactly when the path resolves to an entry, so the attributes
// themselves (an extended-attribute read) are not needed.
bool dos_exists(const char *path)
{
    HOST_ASSERT_MAIN();
    int result;
    const host_target *t = host_names_nothing(path) ? nullptr : host_resolve_once(path, result);
    return t != nullptr && result == 0 && t->exists;
}
