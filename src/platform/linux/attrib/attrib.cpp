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
// copy, which no cache knows yet. The attributes of a resolved entry, through a handle of that
// very entry, are lookup/'s (lookup/entry_attributes.cpp).
#include "attrib/stores.h"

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
    const host_attr_store &store = host_store_of(host_kind_of_entry(path, st).store);
    if ((store.read != nullptr && store.read(at, word)) ||
        (store.dosattrib_too && host_cached_dosattrib(at, st, word) == stored::found))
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

// old_name names the older copy (its leading dot is hidden); every call is made on old_path.
int take_over(const std::string &old_name, const char *old_path, const struct stat &old_st,
              int new_fd, std::uint32_t *after_naming)
{
    int failed = 0;
    const host_attr_store &store = host_store_of(host_kind_of_fd(new_fd).store);
    std::uint16_t old_attrib = attributes_of(old_name, host_attr_place{old_path}, old_st);
    std::uint32_t carried =
        (old_attrib & (ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM)) | ATTR_ARCHIVE;
    if (store.take_over == nullptr || !store.take_over(new_fd, carried, after_naming, &failed)) {
        int err = host_write_dosattrib(nullptr, new_fd, carried_dosattrib(old_path, carried));
        if (err != 0 && !host_xattrs_unsupported(err))
            failed = err;
    }
    // The permissions last: without write bits the attribute could no longer be written. FAT,
    // ntfs-3g and a share keep no permissions of their own; their read-only bit goes with the
    // attributes.
    struct stat now;
    mode_t mode = old_st.st_mode & 07777;
    if (store.keeps_permissions && fstat(new_fd, &now) == 0 && (now.st_mode & 07777) != mode &&
        fchmod(new_fd, mode) != 0)
        failed = errno;
    return failed;
}

}  // namespace

std::uint16_t host_attributes_via(const std::string &host_path, const char *path,
                                  const struct stat &st)
{
    return attributes_of(host_path, host_attr_place{path}, st);
}

std::uint16_t host_attributes_from_status(const std::string &host_path, const struct stat &st)
{
    return attributes_from_status(host_path, st);
}

std::uint16_t host_attributes_of(const std::string &host_path, const struct stat &st)
{
    return attributes_of(host_path, host_attr_place{host_path.c_str()}, st);
}

std::uint16_t host_attributes_at(int dir_fd, const char *name, const std::string &host_path,
                                 const struct stat &st, const host_ahead_result *ahead)
{
    return attributes_of(host_path, host_attr_place{host_path.c_str(), dir_fd, name, ahead}, st);
}

host_attr_change host_set_attributes_of(const std::string &host_path, const struct stat &st,
                                        std::uint16_t attrib)
{
    const char *path = host_path.c_str();
    const host_attr_store &store = host_store_of(host_kind_of_entry(path, st).store);
    host_attr_change in_word;
    if (store.write != nullptr && store.write(path, attrib, in_word))
        return in_word;
    std::uint16_t now = host_attributes_of(host_path, st);
    dosattrib_value old;
    stored s = host_read_dosattrib(host_attr_place{path}, old);
    if (s == stored::unsupported && store.own_bits) {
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
                                                          : host_kind_untold().magic);
}

int host_mark_new_copy(int fd, long fs_type)
{
    const host_attr_store &store = host_store_of(host_kind_of_type(fs_type).store);
    int marked = 0;
    if (store.mark_new != nullptr && store.mark_new(fd, &marked))
        return marked;
    // FAT sets the bit itself on every write, and has no user attributes to refuse us with.
    int err = host_write_dosattrib(nullptr, fd, host_updated_value(nullptr, ATTR_ARCHIVE));
    return err == 0 || host_xattrs_unsupported(err) ? 0 : err;
}

int host_take_over_via(const std::string &old_name, const char *old_path,
                       const struct stat &old_st, int new_fd, std::uint32_t *after_naming)
{
    return take_over(old_name, old_path, old_st, new_fd, after_naming);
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
