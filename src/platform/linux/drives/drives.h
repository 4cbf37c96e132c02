// The drives: what the other parts may use of the drive table and the current directories, the
// mount table, volume labels and free space. Every function here runs on the main thread
// (host_read_mounts and host_label_from_links excepted: they touch no state of the part).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "host.h"

// --- Drive table (drive_table.cpp) --------------------------------------------------------------
// Drives are numbered 1 (A) to 26 (Z); 0 stands for the current drive where DOS says so.
constexpr int HOST_DRIVES = 26;
inline bool host_drive_in_range(int drive)
{
    return drive >= 1 && drive <= HOST_DRIVES;
}
inline char host_drive_letter(int drive)
{
    return static_cast<char>('@' + drive);
}
// The drive a letter names (either case); 0 for a character that is no letter.
inline int host_drive_of_letter(char letter)
{
    char upper = dos_upper(letter);
    return upper >= 'A' && upper <= 'Z' ? upper - '@' : 0;
}
// What setting the table up needs of lookup/, above this part: the DOS form of the working
// directory below its drive's root (host_dos_form_below), and the forgetting of the directory
// handles and the listings known under the old table.
struct host_table_lookups {
    bool (*dos_form_below)(int drive, const std::string &real_path, char separator,
                           std::string &dos);
    void (*forget_dir_handles)();
    void (*clear_listings)();
};
// Reads TVX_DRIVES and the working directory; on a bad table prints the message on stderr and
// ends the process with code 1. Called once at start (host_start, services/) before anything
// else but the memory reserve.
void host_start_drives(const host_table_lookups &lookups);
// Sets the drive table up anew from table (TVX_DRIVES syntax; nullptr or "" for the default, C:
// on "/") and cwd (a host directory; nullptr for the process's own). 0, or non-zero with the
// message in error and the previous table kept. host_reset_drives (services/) and
// host_start_drives use it.
int host_set_drive_table(const char *table, const char *cwd, std::string &error,
                         const host_table_lookups &lookups);
// Real host path of a drive's root (no trailing '/', "/" itself for the host root), or nullptr
// for a drive that is not in the table.
const std::string *host_drive_root(int drive);
// The handle of a drive's root, open for the whole run; -1 for a drive not in the table.
int host_root_handle(int drive);
// True when host_dir is the root of some drive (where the label file lives).
bool host_is_drive_root(const std::string &host_dir);
// The handle of the drive whose root is host_dir; -1 when it is no drive's root.
int host_root_handle_of(const std::string &host_dir);
// True when path is root or lies below it (both real host paths, root as host_drive_root gives
// it); rest then gets the part of path below root, without a leading '/' ("" for root itself).
bool host_below_root(const std::string &root, std::string_view path, std::string_view &rest);
// True when a real host path lies inside (or is) the root of drive.
bool host_inside_drive(int drive, const std::string &real_path);
// The drive whose root holds a real host path: the deepest root wins, the first letter among
// equals; 0 for none.
int host_drive_holding(const std::string &real_path);
// The current directory of a drive: its DOS form without the drive ("\" or "\WORK\SUB") and
// the host directory it was resolved to when it was changed to. false for a bad drive.
bool host_current_dir(int drive, const std::string *&dos_form, const std::string *&host_dir);
// Makes the current directory of drive (valid) dos_form (as "\DIR", no drive letter), the
// real directory host_dir.
void host_set_current_dir(int drive, std::string dos_form, std::string host_dir);
// The process's umask, read once at start.
mode_t host_umask();
// The filesystem of drive dropped a stamp: said on the error stream, once per drive.
void host_say_times_not_kept(int drive);
// The real directory the last copy onto drive was made in (free space is measured there).
void host_note_target_dir(int drive, const std::string &real_dir);

// --- Free space (space.cpp) ---------------------------------------------------------------------
// The DOS figures for a filesystem's free and total bytes (see dos_get_free_space).
void host_space_figures(std::uint64_t free_bytes, std::uint64_t total_bytes,
                        std::uint16_t *avail_clusters, std::uint16_t *total_clusters,
                        std::uint16_t *sectors_per_cluster, std::uint16_t *bytes_per_sector);
// blocks of block_size bytes, in bytes; UINT64_MAX where that overflows.
std::uint64_t host_bytes_of(std::uint64_t blocks, std::uint64_t block_size);
// The directory whose filesystem the free space of drive is measured on: that of the last copy
// made on the drive (a filesystem may be mounted inside it), before any copy the drive's current
// directory. nullptr for a drive not in the table.
const std::string *host_space_dir(int drive);

// --- Mount table (mounts.cpp) -------------------------------------------------------------------
struct host_mount {
    dev_t device;
    std::string point;   // where it is mounted
    std::string type;    // filesystem type
    std::string source;  // the device or what stands for it
    std::string options; // the filesystem's own options (mountinfo's last field)
};
// Reads the mount table afresh (a disk may have been put in since); in listed order, so of
// several mounts on one point the last is the one that shows. false when it cannot be read.
bool host_read_mounts(std::vector<host_mount> &mounts);

// --- Labels (labels.cpp) ------------------------------------------------------------------------
// Name of the label file kept in a drive's root; never listed, never copied.
constexpr const char *HOST_LABEL_FILE = ".windows-label";
// The volume label of a drive (at most 11 characters); false when it has none.
bool host_volume_label(int drive, std::string &label);
// The label of a device as named by the links in links_dir (/dev/disk/by-label: udev's \xHH
// escapes undone), cut to 11 characters; false when no link there points at the device.
bool host_label_from_links(const char *links_dir, dev_t device, std::string &label);

// Tests only (host_reset_for_tests): the part back as at start.
void host_reset_drives_for_tests();
