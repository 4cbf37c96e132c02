// What the pieces of the Linux host implementation share among themselves. Nothing above
// src/platform/ includes this.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include "dos_names.h"
#include "dos_services.h"

// --- Drives (host_drives.cpp) ----------------------------------------------------------------
// Reads TVX_DRIVES and the working directory; on a bad table prints the message on stderr and
// ends the process with code 1. Called once by the process's main before anything else.
void host_start();
// Sets the drive table up anew from table (TVX_DRIVES syntax; nullptr or "" for the default, C:
// on "/") and cwd (a host directory; nullptr for the process's own). 0, or non-zero with the
// message in error and the previous table kept. host_start and the tests use it.
int host_reset_drives(const char *table, const char *cwd, std::string &error);
// Real host path of a drive's root (no trailing '/', "/" itself for the host root), or nullptr
// for a drive that is not in the table. drive: 1 = A.
const std::string *host_drive_root(int drive);
// True when host_dir is the root of some drive (where the label file lives).
bool host_is_drive_root(const std::string &host_dir);
// True when a real host path lies inside (or is) the root of drive.
bool host_inside_drive(int drive, const std::string &real_path);
// The current directory of a drive: its DOS form without the drive ("\" or "\WORK\SUB") and
// the host directory it was resolved to when it was changed to. false for a bad drive.
bool host_current_dir(int drive, const std::string *&dos_form, const std::string *&host_dir);

// --- Paths (host_paths.cpp) ------------------------------------------------------------------
// A DOS path resolved to the host. Resolution never leaves the drive's root: a symbolic link on
// the way (or as the last component) must lead inside the drive, else the path fails.
struct host_target {
    int drive = 0;                    // 1 = A
    std::string host;                 // host path of the entry (or of where it would be created)
    std::string host_dir;             // host path of the containing directory (a root: itself)
    std::string host_name;            // host name of the entry; for a missing one the DOS name as
                                      // given, upper-cased (what a create makes); "" for a root
    std::string dos_dir;              // DOS form of its directory (C:\WORK; C:\ for a root)
    std::string dos_name;             // DOS name of the last component ("" for a root)
    struct stat st {};                // status of the entry, a link followed; valid when exists
    bool exists = false;              // the last component names an existing host entry
    bool is_root = false;             // the path names the drive's root
    bool is_link = false;             // the entry itself is a symbolic link (into the drive)
    bool trailing_separator = false;  // written with a closing '\' or '/'
};
// 0 when every directory on the way exists and the path stays inside its drive; the last
// component need not exist (exists tells). Non-zero for a bad drive, a missing directory on the
// way, a name that is not a valid 8.3 name, ".." above a root, a link leading out of the drive
// (or nowhere), or a path whose DOS form does not fit DOS_PATH_SIZE. A reused out keeps its
// strings' capacity, so resolving in a loop does not allocate.
int host_resolve(const char *dos_path, host_target &out);
// Joins a host directory and a name ("/" + "A" is "/A").
void host_join(std::string &out, const std::string &dir, std::string_view name);

// --- Names (host_names.cpp) ------------------------------------------------------------------
// The alias of a host name that cannot be shown as itself: a valid 8.3 name with a '~', made of
// the name's own valid characters and a hash of the whole name; salt > 0 gives the alternatives
// tried, in order, when the alias is already taken in the directory. dos gets the NUL-terminated
// alias (at most 12 characters).
void host_alias_of(std::string_view host_name, unsigned salt, char dos[DOS_NAME_SIZE]);
// The upper-cased name when host_name is a valid 8.3 name, else false.
bool host_plain_dos_name(std::string_view host_name, char dos[DOS_NAME_SIZE]);

// --- Directory cache (host_dircache.cpp) ----------------------------------------------------
// One directory's entries with their DOS names, sorted by DOS name. Owned by the cache; a search
// holds its own reference, so a listing it walks never changes under it.
struct host_dir_entry {
    std::uint32_t name_offset;  // into host_listing::names
    std::uint16_t name_length;
    std::uint8_t type;          // d_type as readdir gave it (DT_UNKNOWN possible)
    bool removed;               // deleted by this program after the listing was read
    char dos[DOS_NAME_SIZE];
};
struct host_listing {
    std::string host_dir;
    struct stat st {};                   // the directory's status when it was read
    std::string names;                   // host names, each followed by a NUL
    std::vector<host_dir_entry> entries;  // sorted by dos (strcmp)
    std::vector<host_dir_entry> recent;   // created since, sorted by dos; merged in batches
    bool order_dependent = false;        // some DOS name hangs on another entry (a case
                                         // variant, or an alias moved on by a clash)
    std::string_view host_name(const host_dir_entry &e) const
    {
        return {names.data() + e.name_offset, e.name_length};
    }
};
// The listing of a host directory, read anew when the directory's modification or change time
// (in ns), device or inode differ from when it was read; nullptr when it cannot be read. Recent
// creates are merged in, so entries alone is the whole listing.
std::shared_ptr<const host_listing> host_listing_of(const std::string &host_dir);
// Finds the entry shown under dos_name (upper-case) in host_dir: 0 and its host name and lstat,
// or non-zero when there is none.
int host_find_entry(const std::string &host_dir, std::string_view dos_name, std::string &host_name,
                    struct stat &lst);
// The DOS name under which host_name is shown in host_dir; false when there is no such entry.
bool host_dos_name_of(const std::string &host_dir, std::string_view host_name,
                      char dos[DOS_NAME_SIZE]);
// The program's own creates and deletes keep the cache true (call after the host call
// succeeded; host_name as created, e.g. the target's host_name); changes by others are noticed
// through the directory's times.
void host_note_created(const std::string &host_dir, const std::string &host_name);
void host_note_removed(const std::string &host_dir, const std::string &host_name);
// Forgets every listing (the drive table changed).
void host_dircache_clear();
// Lookups of one decision: deciding on one found file asks for the same two names several times
// (exists, status, open), so the last few answers, found or not, are remembered, but only until
// the next search step or the next change the program makes to any file. A file changed by
// others in those microseconds is seen at the next decision.
void host_remember_lookup(const std::string &host_dir, std::string_view dos_name,
                          std::string_view host_name, const struct stat &lst);
void host_lookups_changed();

// --- Attributes (host_attrib.cpp) ------------------------------------------------------------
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
// The same for a resolved entry, with the system bit of links to directories and of mount
// points of kernel pseudo-filesystems; a root is a plain directory.
std::uint16_t host_attributes_of(const host_target &t);
// Sets read-only, hidden, system and archive of an existing host entry (other bits ignored).
// Hidden, system or archive that cannot be stored (no user extended attributes, no FAT) fail
// unless unchanged. 0 or non-zero.
int host_set_attributes_of(const std::string &host_path, const struct stat &st,
                           std::uint16_t attrib);
// A new copy (fd: open for writing) records its archive bit where Samba shows it: in
// user.DOSATTRIB, or in the disk's own word on NTFS. A filesystem without user extended
// attributes (FAT sets the bit itself) is not an error. 0 or non-zero.
int host_mark_new_copy(int fd);
// The successor of a replaced copy (new_fd: open for writing) takes over what an in-place
// truncation of the old one (old_path, old_st: its status) would have kept: hidden and system,
// the stored user.DOSATTRIB value (a binary one kept whole, with its create time) with the
// archive bit set, the permission bits, the FAT attributes, the NTFS attribute word. 0, or
// non-zero when some of it could not be carried over.
int host_take_over_attributes(const std::string &old_path, const struct stat &old_st, int new_fd);
// True for a directory on which a kernel pseudo-filesystem (proc, sysfs...) is mounted.
bool host_is_pseudo_fs(const std::string &host_path, const struct stat &st);
// Tests only: read the effective user afresh (after a seteuid).
void host_reset_identity_for_tests();

// --- File status (host_status.cpp) -----------------------------------------------------------
// DOS stamp of a host time (local time, 2-second resolution, clamped to 1980..2107) and back
// (the stamp's local time, nanoseconds 0).
dos_stamp host_stamp_of(const struct timespec &t);
struct timespec host_time_of(dos_stamp stamp);

// --- Interrupts and signals (host_signals.cpp) ----------------------------------------------
// Runs the installed interrupt routine if the key was pressed since the last check. Called by
// console output, keyboard reads, file reads and writes. SIGTERM and SIGHUP never wait for it:
// their handler deletes the incomplete copies, restores the terminal and re-raises at once.
void host_check_interrupt();
// True when a press of the key waits for host_check_interrupt (async-signal-safe to read).
bool host_interrupt_pending();
// Installs the SIGTERM and SIGHUP handlers (once; a signal ignored at start stays ignored).
// dos_set_interrupt_routine, the first file opened for writing and the keyboard call it.
void host_install_signal_handlers();
// Holds SIGTERM and SIGHUP off while state their handler reads is changed.
class host_signal_guard {
public:
    host_signal_guard();
    ~host_signal_guard();
    host_signal_guard(const host_signal_guard &) = delete;
    host_signal_guard &operator=(const host_signal_guard &) = delete;

private:
    sigset_t saved_;
};
// Tests only: no routine, no press noted, SIGINT back to its default action.
void host_reset_interrupt_for_tests();

// --- Files (host_files.cpp) ------------------------------------------------------------------
// Deletes every file opened for writing and not yet closed: the incomplete copies a terminating
// signal must not leave behind. Only async-signal-safe calls.
void host_discard_open_writes();
// Tests only: forget the filesystems written to and the last source time read.
void host_reset_files_for_tests();

// --- Keyboard (host_keyboard.cpp) ------------------------------------------------------------
// Gives the terminal back its mode if the keyboard services changed it. Async-signal-safe.
void host_restore_terminal();
// Tests only: restore the terminal and drop a key taken ahead by the waiting-key test.
void host_reset_keyboard_for_tests();

// --- Console (host_console.cpp) --------------------------------------------------------------
// Writes out what redirected standard output holds.
void host_flush_console();
// Tests only: drop buffered output and look at standard output's kind afresh.
void host_reset_console_for_tests();

// --- Free space (host_space.cpp) -------------------------------------------------------------
// The DOS figures for a filesystem's free and total bytes (see dos_get_free_space).
void host_space_figures(std::uint64_t free_bytes, std::uint64_t total_bytes,
                        std::uint16_t *avail_clusters, std::uint16_t *total_clusters,
                        std::uint16_t *sectors_per_cluster, std::uint16_t *bytes_per_sector);

// --- Labels (host_labels.cpp) ----------------------------------------------------------------
// Name of the label file kept in a drive's root; never listed, never copied.
constexpr const char *HOST_LABEL_FILE = ".windows-label";
// The volume label of a drive (at most 11 characters); false when it has none.
bool host_volume_label(int drive, std::string &label);
// The label of a device as named by the links in links_dir (/dev/disk/by-label: udev's \xHH
// escapes undone), cut to 11 characters; false when no link there points at the device.
bool host_label_from_links(const char *links_dir, dev_t device, std::string &label);
