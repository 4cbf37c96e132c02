// The table of attribute stores: for each store, how the attribute services read, change, mark
// and carry over its word. The order in which an entry's stores are asked is here and in
// attrib.cpp's callers of these rows: the kind's own word first, then user.DOSATTRIB where the
// row says so, then what the entry is.
#include "attrib/stores.h"

namespace {

// --- The NTFS word: ntfs-3g may also show user.DOSATTRIB (a named stream); the disk's word wins.

bool ntfs_read(const host_attr_place &at, std::uint32_t &word)
{
    return host_ntfs_word(at.path, -1, word);
}

bool ntfs_write(const char *path, std::uint16_t attrib, host_attr_change &change)
{
    std::uint32_t ntfs = 0;
    if (!host_ntfs_word(path, -1, ntfs))
        return false;
    change = {host_set_ntfs_attributes(path, ntfs, attrib) != 0, false};
    return true;
}

bool ntfs_mark_new(int fd, int *error)
{
    std::uint32_t ntfs = 0;
    if (!host_ntfs_word(nullptr, fd, ntfs))
        return false;
    *error = (ntfs & ATTR_ARCHIVE) != 0
                 ? 0
                 : host_set_ntfs_word(nullptr, fd, (ntfs & ~HOST_NTFS_NORMAL) | ATTR_ARCHIVE);
    return true;
}

bool ntfs_take_over(int new_fd, std::uint32_t carried, std::uint32_t *, int *error)
{
    std::uint32_t ntfs = 0;
    if (!host_ntfs_word(nullptr, new_fd, ntfs))
        return false;
    std::uint32_t wanted = (ntfs & ~(HOST_STORED_BITS | HOST_NTFS_NORMAL)) | carried;
    *error = wanted != ntfs ? host_set_ntfs_word(nullptr, new_fd, wanted) : 0;
    return true;
}

// --- A share's word: not read through the memo, since the server's word changes without the
// client's change time. A share without a word (mounted nouser_xattr) gets no user.DOSATTRIB
// on a new copy either.

bool share_read(const host_attr_place &at, std::uint32_t &word)
{
    return host_cifs_word(at, -1, word);
}

// A share keeps all four in the server's word; the client shows read-only in the mode.
bool share_write(const char *path, std::uint16_t attrib, host_attr_change &change)
{
    std::uint32_t share = 0;
    if (!host_cifs_word(host_attr_place{path}, -1, share))
        return false;
    change = {host_set_cifs_attributes(path, share, attrib) != 0,
              host_cifs_word_with(share, attrib) != share};
    return true;
}

bool share_mark_new(int fd, int *error)
{
    std::uint32_t share = 0;
    if (!host_cifs_word(host_attr_place{nullptr}, fd, share) || (share & ATTR_ARCHIVE) != 0)
        *error = 0;
    else
        *error = host_set_cifs_word(nullptr, fd, host_cifs_word_with(share, share | ATTR_ARCHIVE));
    return true;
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

bool share_take_over(int new_fd, std::uint32_t carried, std::uint32_t *after_naming, int *error)
{
    *error = take_over_on_share(new_fd, carried, after_naming);
    return true;
}

// --- FAT's own bits: its kernel drivers keep no extended attributes, so the medium is the store
// (a new copy gets its archive bit from the medium on every write).

bool fat_read(const host_attr_place &at, std::uint32_t &word)
{
    return host_fat_attributes(at.path, word);
}

bool fat_take_over(int new_fd, std::uint32_t carried, std::uint32_t *, int *error)
{
    *error = host_set_fat_attributes(nullptr, new_fd, carried);
    return true;
}

// Indexed by host_store_id.
constexpr host_attr_store STORES[] = {
    // name                    read        write        mark_new        take_over        dosattrib perms  own bits
    {"user.DOSATTRIB",         nullptr,    nullptr,     nullptr,        nullptr,         true,     true,  false},
    {"system.ntfs_attrib_be",  ntfs_read,  ntfs_write,  ntfs_mark_new,  ntfs_take_over,  true,     false, false},
    {"user.cifs.dosattrib",    share_read, share_write, share_mark_new, share_take_over, true,     false, false},
    {"FAT attributes",         fat_read,   nullptr,     nullptr,        fat_take_over,   false,    false, true},
};

}  // namespace

const host_attr_store &host_store_of(host_store_id id)
{
    return STORES[static_cast<int>(id)];
}
