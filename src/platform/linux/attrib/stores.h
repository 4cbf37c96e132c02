// What the attribute part's files share: the stores' names and bits, the value of
// user.DOSATTRIB taken apart, and the kinds of filesystems (attrib/ alone includes this).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "attrib/state.h"
#include "kinds/kinds.h"

constexpr const char *HOST_NTFS_ATTRIB = "system.ntfs_attrib_be";  // ntfs-3g's, big-endian
constexpr const char *HOST_CIFS_ATTRIB = "user.cifs.dosattrib";  // cifs's, little-endian
// The bits user.DOSATTRIB and the FAT attributes carry for us; the rest is the host's own.
constexpr std::uint32_t HOST_STORED_BITS = ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_ARCHIVE;
constexpr std::uint32_t HOST_XATTR_BITS = ATTR_HIDDEN | ATTR_SYSTEM | ATTR_ARCHIVE;
constexpr std::uint32_t HOST_NTFS_NORMAL = 0x80u;  // the word's "normal" bit, which stands alone

// What a store answered: the value found, none there (or unreadable), or no such store here.
enum class stored { found, absent, unsupported };
bool host_xattrs_unsupported(int error);

// --- user.DOSATTRIB's value (attrib/word.cpp) ---------------------------------------------------
enum class value_form { text, binary };
struct dosattrib_value {
    value_form form = value_form::text;
    bool has_word = false;  // binary: its flags say it holds the word (else word is 0)
    std::uint32_t word = 0;
    std::size_t info_at = 0;  // binary: offset of the info (its flags; the word 4 bytes on)
    std::vector<unsigned char> raw;
};
// True when raw is a value we understand (has_word tells whether it holds an attribute word).
bool host_parse_dosattrib(const std::vector<unsigned char> &raw, dosattrib_value &v);
// Writes word into the value (old: the value there, or nullptr for a new one).
std::vector<unsigned char> host_updated_value(const dosattrib_value *old, std::uint32_t word);
// The word a value stores after a change to attrib (keep_read_only: a stored read-only bit
// stays).
std::uint32_t host_changed_word(const dosattrib_value *old, std::uint16_t attrib,
                                bool keep_read_only);

// --- The user.DOSATTRIB store (attrib/dosattrib_store.cpp) ---------------------------------------
// Where an entry's attribute store is read: by its path, or, when dir_fd >= 0, as entry of the
// directory handle dir_fd (the path then stands by for kernels without getxattrat); ahead, when
// given, is what a reader found there a moment ago.
struct host_attr_place {
    const char *path;
    int dir_fd = -1;
    const char *entry = nullptr;
    const host_ahead_result *ahead = nullptr;
};
// The raw value of an extended attribute of the place, or of fd when >= 0.
stored host_read_raw(const host_attr_place &at, int fd, const char *name,
                     std::vector<unsigned char> &raw);
stored host_read_dosattrib(const host_attr_place &at, dosattrib_value &v);
// Through the memo (attrib/memo.cpp), keyed by st.
stored host_cached_dosattrib(const host_attr_place &at, const struct stat &st, std::uint32_t &word);
// Stores value at path, or on fd when >= 0. 0 or errno.
int host_write_dosattrib(const char *path, int fd, const std::vector<unsigned char> &value);

// --- Stored values remembered (attrib/memo.cpp) --------------------------------------------------
// A stored attribute value and the answer of its read (stored, as an int).
bool host_recall_dosattrib(const struct stat &st, std::uint32_t &word, int &answer);
void host_remember_dosattrib(const struct stat &st, std::uint32_t word, int answer);

// --- The NTFS word (attrib/ntfs_store.cpp) --------------------------------------------------------
bool host_ntfs_word(const char *path, int fd, std::uint32_t &word);
// 0 or errno.
int host_set_ntfs_word(const char *path, int fd, std::uint32_t word);
// The word (as read) changed to carry attrib. 0 or errno.
int host_set_ntfs_attributes(const char *path, std::uint32_t word, std::uint16_t attrib);

// --- The FAT attributes (attrib/fat_store.cpp) ----------------------------------------------------
bool host_fat_attributes(const char *path, std::uint32_t &word);
// Of the entry at path, or of fd when >= 0. 0 or errno.
int host_set_fat_attributes(const char *path, int fd, std::uint32_t word);

// --- The word of a file on an SMB share (attrib/cifs_store.cpp) ----------------------------------
// Read from fd when >= 0, else from the place. False when the share shows none.
bool host_cifs_word(const host_attr_place &at, int fd, std::uint32_t &word);
// 0 or errno.
int host_set_cifs_word(const char *path, int fd, std::uint32_t word);
// word with its read-only, hidden, system and archive bits those of bits.
std::uint32_t host_cifs_word_with(std::uint32_t word, std::uint32_t bits);
// The word (as read) changed to carry attrib. 0 or errno.
int host_set_cifs_attributes(const char *path, std::uint32_t word, std::uint16_t attrib);

// --- The table of stores (attrib/store_table.cpp) ------------------------------------------------
// What one store does for the attribute services; a kind's row (kinds/) names its store. Where a
// store's own word is missing (a FUSE filesystem that is not ntfs-3g, a share mounted without
// its word), user.DOSATTRIB and the permission bits speak instead.
struct host_attr_store {
    const char *name;
    // The entry's own word, read at at.path; false: none there. nullptr: the store has no word.
    bool (*read)(const host_attr_place &at, std::uint32_t &word);
    // Changes a named entry's four bits in its own word; false: no word there.
    bool (*write)(const char *path, std::uint16_t attrib, host_attr_change &change);
    // Sets the archive bit of a new copy (*error: 0 or errno); false: user.DOSATTRIB carries it.
    bool (*mark_new)(int fd, int *error);
    // Gives the successor of an older copy the bits carried (*error: 0 or errno; *after_naming
    // as host_take_over_attributes); false: user.DOSATTRIB carries them.
    bool (*take_over)(int new_fd, std::uint32_t carried, std::uint32_t *after_naming, int *error);
    bool dosattrib_too;      // read: user.DOSATTRIB where the own word is missing
    bool keeps_permissions;  // the permission bits are the host's own, carried over to a successor
    bool own_bits;           // no user attributes: a change is made in the medium's own bits
};
const host_attr_store &host_store_of(host_store_id id);

// --- Kinds of filesystems, the effective user (attrib/fs_kinds.cpp) -------------------------------
// The kind of filesystem that holds an entry (kinds/), remembered per device (main thread only:
// the memo has no lock); by fd, asked each time.
const host_fs_kind &host_kind_of_entry(const char *path, const struct stat &st);
const host_fs_kind &host_kind_of_fd(int fd);
// Devices whose filesystem answered a user.DOSATTRIB read that it keeps no user attributes: no
// entry there is asked again.
bool host_no_user_xattrs(dev_t device);
void host_note_no_user_xattrs(dev_t device);
uid_t host_effective_user();
