// What the pieces of the Linux host implementation share among themselves. Nothing above
// src/platform/ includes this.
//
// The files, one job each:
//   host_main.cpp      the process's entry
//   host_state.cpp     the host's state (host_machine, at the end of this header), its reset,
//                      errno to DOS error codes, printable host paths
//   host_drives.cpp    the drive table, current drive and directories, start-up
//   host_handles.cpp   directory handles and the walk beneath a drive's root (links, "..")
//   host_paths.cpp     DOS paths resolved to handles and host names
//   host_names.cpp     8.3 names and aliases of host names
//   host_dircache.cpp  listings of directories, DOS name -> host name
//   host_memo.cpp      lookups, resolutions and stored attributes remembered, behind one door
//   host_search.cpp    find first / next
//   host_readahead.cpp status of the next entries read on reader threads, ahead of the decisions
//   host_attrib.cpp    attribute words: Samba's user.DOSATTRIB, FAT, NTFS, permissions
//   host_status.cpp    file status, DOS stamps
//   host_files.cpp     open, create, read, write, close, delete, handle times, disk reset
//   host_copies.cpp    new copies waiting for their flush and their names, in batches
//   host_ready.cpp     unnamed files made ahead on a thread, for new copies
//   host_writeback.cpp the writeback of big copies started on a thread
//   host_space.cpp     free space of the target's filesystem
//   host_labels.cpp    volume labels
//   host_mounts.cpp    the mount table; the owned descriptor
//   host_memory.cpp    the copy buffer
//   host_console.cpp   standard output and the error stream
//   host_keyboard.cpp  the waiting-key test and the key read, terminal modes
//   host_signals.cpp   the interrupt key, the terminating signals, process end
//   host_hints.cpp     what the command line's warnings ask of the host
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <termios.h>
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
// The handle of a drive's root, open for the whole run; -1 for a drive not in the table.
int host_root_handle(int drive);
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
    std::string host;                 // host path of the entry (or of where it would be created);
                                      // for a copy not yet named, /proc/self/fd/N of its handle
    std::string host_dir;             // host path of the containing directory (a root: itself)
    std::string host_name;            // host name of the entry; for a missing one the DOS name as
                                      // given, upper-cased (what a create makes); "" for a root
    std::string dos_dir;              // DOS form of its directory (C:\WORK; C:\ for a root)
    std::string dos_name;             // DOS name of the last component ("" for a root)
    std::string real_dir;             // where the entry really is: host_dir, or for a link the
    std::string real_name;            // directory and name it leads to
    int dir_fd = -1;                  // handle of host_dir (borrowed: use before resolving again)
    int real_dir_fd = -1;             // handle of real_dir for a link to a file (borrowed)
    int pending = -1;                 // the run's own copy under this name, not yet named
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
// The same for callers that only look: the resolution of the same path in the same decision is
// made once. Valid until the next change, search step or resolution.
const host_target *host_resolve_once(const char *dos_path, int &result);
// Joins a host directory and a name ("/" + "A" is "/A").
void host_join(std::string &out, const std::string &dir, std::string_view name);
// Opens the resolved existing entry through its directory's handle, never following a link
// (flags as for openat(2); O_NOFOLLOW and O_CLOEXEC are added). -1 with errno on failure.
int host_open_entry(const host_target &t, int flags);

// --- Directory handles (host_handles.cpp) ---------------------------------------------------
// The handle (O_PATH) of a real host directory inside drive, opened one name at a time from
// the drive's root without following links; -1 when a step is missing, not a directory or a
// link. Borrowed from the cache: valid until the next call.
int host_dir_handle(int drive, const std::string &real_dir);
// The cached handle of a directory (a drive's root included), or -1.
int host_cached_dir_handle(const std::string &real_dir);
// Closes every cached handle (the drive table changed).
void host_forget_dir_handles();
// Follows the link dir/name step by step while it stays inside drive: where its last link
// leads (real_dir, real_name; real_name "" when it is the drive's root, real_dir) and that
// entry's status. false when it leads out, nowhere, or through too many links.
bool host_follow_link(int drive, const std::string &dir, const std::string &name,
                      std::string &real_dir, std::string &real_name, struct stat &st);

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
// Finds the entry shown under dos_name (upper-case) in host_dir (whose handle is dir_fd): 0 and
// its host name and lstat, or non-zero when there is none.
int host_find_entry(const std::string &host_dir, int dir_fd, std::string_view dos_name,
                    std::string &host_name, struct stat &lst);
// The DOS name under which host_name is shown in host_dir; false when there is no such entry.
bool host_dos_name_of(const std::string &host_dir, std::string_view host_name,
                      char dos[DOS_NAME_SIZE]);
// The program's own creates and deletes keep the cache true (call after the host call
// succeeded; host_name as created, e.g. the target's host_name); changes by others are noticed
// through the directory's times.
void host_note_created(const std::string &host_dir, const std::string &host_name);
// The same for count names created there one after another (one status read for all).
void host_note_created(const std::string &host_dir, const std::string_view *names,
                       std::size_t count);
void host_note_removed(const std::string &host_dir, const std::string &host_name);
// Forgets every listing (the drive table changed).
void host_dircache_clear();


// --- Memos (host_memo.cpp) ----------------------------------------------------------------
// What the host remembers of entries between calls, and the one door every change passes.
// Lookups of one decision: deciding on one found file asks for the same two names several
// times (exists, status, open), so the last few answers, found or not, are remembered, but only
// until the next search step or the next change the program makes to any file; a file changed
// by others in those microseconds is seen at the next decision. Stored attribute values are
// remembered per inode while its change time (to the nanosecond) stays the same: every write of
// an extended attribute and every mode change moves it (where change times are coarse, a change
// by another process in the same clock tick as our read is seen at the next one).
bool host_recall_lookup(const std::string &host_dir, std::string_view dos_name, bool &found,
                        std::string &host_name, struct stat &lst);
void host_remember_lookup(const std::string &host_dir, std::string_view dos_name, bool found,
                          std::string_view host_name, const struct stat *lst);
// Whole resolutions of the same decision, as the lookups: the file services ask for the same two
// paths a few times over. Keyed by the path's text and the current drive. A slot is taken for a
// path (the oldest goes), resolved into, then given its result.
const host_target *host_recall_resolved(const char *dos_path, int &result);
host_target &host_remember_resolved(const char *dos_path);
void host_resolved_result(int result);
bool host_recall_dosattrib(const struct stat &st, std::uint32_t &word, int &answer);
void host_remember_dosattrib(const struct stat &st, std::uint32_t word, int answer);
// The door: forgets the lookups and what is remembered of entry (every entry for nullptr), and
// spoils what was read ahead: everywhere, or, for a change confined to the names of one
// directory (in_dir: its real host path, as resolutions give it), there alone. Called once by
// every change the program makes.
void host_forget(const struct stat *entry, const std::string *in_dir = nullptr);
// The door for a change to a copy that has no name yet (made, stamped, put in the batch): the
// lookups go, since they find it by its name in the batch; nothing named changed, so what is
// remembered of named entries and what was read ahead stay.
void host_forget_unnamed();
// A search step changes nothing: it forgets the lookups but keeps the attribute values, so the
// walk's second pass over a directory reads none of them again.
void host_forget_lookups();

// --- Attributes (host_attrib.cpp) ------------------------------------------------------------
struct host_ahead_result;  // read ahead (below)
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
// Sets read-only, hidden, system and archive of an existing host entry (other bits ignored).
// Hidden, system or archive that cannot be stored (no user extended attributes, no FAT) fail
// unless unchanged. 0 or non-zero.
int host_set_attributes_of(const std::string &host_path, const struct stat &st,
                           std::uint16_t attrib);
// A new copy (fd: open for writing) records its archive bit where Samba shows it: in
// user.DOSATTRIB, or in the disk's own word on NTFS. A filesystem without user extended
// attributes (FAT sets the bit itself) is not an error. 0 or non-zero.
int host_mark_new_copy(int fd);
// The same where the filesystem's type is known (host_fs_type): only NTFS is asked for its word.
int host_mark_new_copy(int fd, long fs_type);
// The filesystem type (statfs f_type) of device, which fd is on; remembered per device, 0 when
// it cannot be told.
long host_fs_type(int fd, dev_t device);
// The successor of a replaced copy (new_fd: open for writing) takes over what an in-place
// truncation of the old one (old_path, old_st: its status) would have kept: hidden and system,
// the stored user.DOSATTRIB value (a binary one kept whole, with its create time) with the
// archive bit set, the permission bits, the FAT attributes, the NTFS attribute word. 0, or
// non-zero when some of it could not be carried over.
int host_take_over_attributes(const std::string &old_path, const struct stat &old_st, int new_fd);
// True for a directory on which a kernel pseudo-filesystem (proc, sysfs...) is mounted.
bool host_is_pseudo_fs(const std::string &host_path, const struct stat &st);
// Reads the effective user and the filesystems' kinds afresh (host_reset_for_tests).
void host_reset_identity();

// --- File status (host_status.cpp) -----------------------------------------------------------
// DOS stamp of a host time (local time, 2-second resolution, clamped to 1980..2107) and back
// (the stamp's local time, nanoseconds 0).
dos_stamp host_stamp_of(const struct timespec &t);
// A host size in DOS's 32 bits, saturating.
std::uint32_t host_dos_size(const struct stat &st);
struct timespec host_time_of(dos_stamp stamp);

// --- Interrupts and signals (host_signals.cpp) ----------------------------------------------
// Runs the installed interrupt routine if the key was pressed since the last check. Called by
// console output, keyboard reads, file reads and writes. The other terminating signals never
// wait for it: their handler settles the copies, restores the terminal and re-raises at once.
void host_check_interrupt();
// True when a press of the key waits for host_check_interrupt (async-signal-safe to read).
bool host_interrupt_pending();
// Installs the handlers of the terminating signals (once; a signal ignored at start stays
// ignored).
// dos_set_interrupt_routine, the first file opened for writing and the keyboard call it.
void host_install_signal_handlers();
// Holds the terminating signals off while state their handler reads is changed.
class host_signal_guard {
public:
    host_signal_guard();
    ~host_signal_guard();
    host_signal_guard(const host_signal_guard &) = delete;
    host_signal_guard &operator=(const host_signal_guard &) = delete;

private:
    sigset_t saved_;
};
// No routine, no press noted, SIGINT back to its default action (host_reset_for_tests).
void host_reset_interrupt();

// --- Files (host_files.cpp) ------------------------------------------------------------------
// Grows the descriptor table once to what a full batch needs. Called before a thread starts: a
// table shared with another thread waits for an RCU grace period (milliseconds) at each growth.
void host_reserve_descriptors();
// Starts run on a thread of its own, with every signal blocked there (the handlers settle the
// run on the main thread), after host_reserve_descriptors. false when no thread can be had.
bool host_start_thread(pthread_t &thread, void *(*run)(void *));

// --- Copies not yet named (host_copies.cpp) -------------------------------------------------
// A new copy is written into an unnamed file (O_TMPFILE) in its target directory, or, where
// the filesystem has none (vfat, exFAT, FUSE), under a temporary name that no listing shows.
// Complete, it waits open until its batch has been flushed to the medium, and only then gets
// its name: a name never survives a power cut that its data did not. Until then it is there
// for the program under its name (lookups find it) though not for anyone else.
constexpr const char *HOST_TEMP_PREFIX = ".tvx-";
constexpr const char *HOST_TEMP_SUFFIX = ".tmp";
// True for a temporary name of ours (never listed; cleared away by a later run).
bool host_is_temp_name(std::string_view host_name);
// Fills t for a pending copy under t's directory and DOS name: exists, st, host as
// /proc/self/fd/N, pending. false when there is none; a copy the flush thread was naming is
// settled first and then found on the disk, so an index handed out is never in flight.
bool host_pending_lookup(host_target &t);
// The copy the run made last under this name failed and was dropped: a delete of the name
// must not take the older copy with it.
bool host_take_failed_copy(const host_target &t);
// A complete copy, open as fd, to be named later: host_name in the directory dir_fd (owned
// now by the batch), temp its temporary name or "". Counted as copied from now on.
// stamped: the copy's status read after its stamp was set (device and time), or nullptr.
void host_queue_copy(int fd, int dir_fd, const host_target &t, const std::string &temp,
                     bool replaces, std::uint64_t held, std::uint64_t bytes,
                     const struct stat *stamped);
// Drops the pending copy index (deleted, or replaced by a later one of the same name); never
// one in flight (host_pending_lookup settles those).
void host_drop_pending(int index);
// Drops the pending copy under this directory and DOS name, if there is one.
void host_drop_pending_named(const std::string &host_dir, const std::string &dos_name);
// Flushes the pending copies' filesystems and names them. Failures are reported on the error
// stream, counted as lost and leave nothing that looks current. 0, or non-zero when some copy
// was lost.
int host_publish_copies();
// Waits for the batch the flush thread flushes and names, and takes in what it did: the names
// into the listings, the losses reported. The number lost.
int host_settle_names();
// True while the flush thread may be giving names in host_dir: a change of the directory seen
// then is ours, and the names are still found as pending.
bool host_naming_in(const std::string &host_dir);
// True when a pending copy waits in host_dir.
bool host_pending_in(const std::string &host_dir);
// True when a pending copy still leaves an older one holding its room.
bool host_batch_holds_room();
// The room older copies on device hold until their pending successors are named.
std::uint64_t host_room_held(dev_t device);
// Flushes every filesystem that has names given since its last flush. 0 or non-zero.
int host_flush_written();
// Notes the filesystem of a directory written into, for the final flush.
void host_note_written(int dir_fd, const struct stat &dir_st);
// From a terminating signal's handler: names the pending copies that are already reported as
// copied (after a flush) and removes the temporary file of the copy in progress. Only
// async-signal-safe calls.
void host_settle_copies_on_signal();
// Registers (fd >= 0) or clears (fd = -1) the temporary file of the copy in progress for the
// handler; dir_fd stays owned by the caller.
void host_note_in_progress(int dir_fd, const char *temp);

// --- The host's state (host_state.cpp) --------------------------------------------------------
// Who names a copy: taken once, by the flush thread or by a signal's handler (std::atomic_ref).
enum : int { CLAIM_FREE, CLAIM_TAKEN, CLAIM_DONE };
struct host_pending_copy {
    int fd = -1;                      // the complete copy, unnamed or under temp
    int dir_fd = -1;                  // its target directory (owned)
    dev_t device = 0;                 // filesystem, for the flush
    bool replaces = false;            // an older copy holds the name and its room
    std::uint64_t held = 0;           // that room, in bytes
    bool dropped = false;             // superseded or deleted: not to be named
    int claim = 0;                    // CLAIM_*: the flush thread and the handler may both name it
    std::uint64_t bytes = 0;
    struct timespec mtime {};         // as stamped
    char name[256] = {};              // host name to give
    char temp[40] = {};               // temporary name, "" for an unnamed file
    char dos_path[DOS_PATH_SIZE] = {};  // for messages
    char dos_name[DOS_NAME_SIZE] = {};  // the name the program looks it up by
};
// --- Unnamed files made ahead (host_ready.cpp) --------------------------------------------------
// An unnamed file made ahead in the directory dir_st describes (through dir_handle, on a
// filesystem of type fs_type), marked as a new copy, with its own handle of that directory in
// dir_fd; -1 when none is ready, and the caller opens its own. Starts making them for a
// directory that has had a few new copies.
int host_take_ready_copy(int dir_handle, const struct stat &dir_st, long fs_type, int &dir_fd);
// None made ahead any more, and those made go: a write ran out of room, or free space counts
// from now. True when some were there (they held a little room: an inode each, and where
// inodes are small an attribute block).
bool host_stop_ready_copies();
// Makes them again (host_reset_for_tests).
void host_reset_ready_copies();
struct host_ready_state {
    static constexpr int MAX = 16;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wanted = PTHREAD_COND_INITIALIZER;  // the maker has work, or is stopped
    bool started = false;             // the maker runs
    pid_t pid = 0;                    // in this process (a child of fork has none)
    pthread_t thread {};
    int limit = 0;                    // files ready at most: 0 where descriptors or processors
                                      // are few
    bool off = false;                 // under lock, like everything below
    bool refused = false;             // the directory takes no unnamed files
    int dir = -1;                     // the maker's own handle of the directory
    int next_dir = -1;                // the next directory's, handed over to the maker
    dev_t dev = 0;
    ino_t ino = 0;
    long fs_type = 0;
    unsigned generation = 0;          // moved on whenever the files ready are dropped
    int fd[MAX] = {};
    int dir_fd[MAX] = {};
    int count = 0;
    dev_t seen_dev = 0;               // the directory of the last new copies, and how many
    ino_t seen_ino = 0;
    int seen = 0;
};

// --- Writeback (host_writeback.cpp) -----------------------------------------------------------
// Starts the writeback of length bytes of fd from from (SYNC_FILE_RANGE_WRITE) on the
// writeback thread. Where that thread is busy: false, and nothing started, unless even_here;
// where there is none, here.
bool host_start_writeback(int fd, off_t from, off_t length, bool even_here);
// Waits until the writeback thread holds no copy: one dropped after a failed write frees its
// room only when the thread's descriptor of it closes too.
void host_settle_writeback();
struct host_writeback_state {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t asked = PTHREAD_COND_INITIALIZER;
    pthread_cond_t idle = PTHREAD_COND_INITIALIZER;
    bool wanted = false;              // a thread is worth having (more than one processor)
    bool started = false;
    pid_t pid = 0;                    // the process it runs in (a child of fork has none)
    pthread_t thread {};
    int fd = -1;                      // under lock: the range asked for, the thread's own
    off_t from = 0;                   // descriptor of the file; -1 when the thread is idle
    off_t length = 0;
};

// --- Keyboard (host_keyboard.cpp) ------------------------------------------------------------
// Gives the terminal back its mode if the keyboard services changed it. Async-signal-safe.
void host_restore_terminal();
// Restores the terminal and drops a key taken ahead by the waiting-key test
// (host_reset_for_tests).
void host_reset_keyboard();

// --- Console (host_console.cpp) --------------------------------------------------------------
// Writes out what redirected standard output holds.
void host_flush_console();
// Drops buffered output and looks at standard output's kind afresh (host_reset_for_tests).
void host_reset_console();

// --- Free space (host_space.cpp) -------------------------------------------------------------
// The DOS figures for a filesystem's free and total bytes (see dos_get_free_space).
void host_space_figures(std::uint64_t free_bytes, std::uint64_t total_bytes,
                        std::uint16_t *avail_clusters, std::uint16_t *total_clusters,
                        std::uint16_t *sectors_per_cluster, std::uint16_t *bytes_per_sector);

// --- Mount table (host_mounts.cpp) --------------------------------------------------------
struct host_mount {
    dev_t device;
    std::string point;   // where it is mounted
    std::string type;    // filesystem type
    std::string source;  // the device or what stands for it
};
// Reads the mount table afresh (a disk may have been put in since); in listed order, so of
// several mounts on one point the last is the one that shows. false when it cannot be read.
bool host_read_mounts(std::vector<host_mount> &mounts);

// --- Descriptors --------------------------------------------------------------------------------
// A descriptor owned for a scope.
struct host_fd {
    int fd = -1;
    explicit host_fd(int f) : fd(f) {}
    ~host_fd();
    host_fd(const host_fd &) = delete;
    host_fd &operator=(const host_fd &) = delete;
};

// --- Labels (host_labels.cpp) ----------------------------------------------------------------
// Name of the label file kept in a drive's root; never listed, never copied.
constexpr const char *HOST_LABEL_FILE = ".windows-label";
// The volume label of a drive (at most 11 characters); false when it has none.
bool host_volume_label(int drive, std::string &label);
// The label of a device as named by the links in links_dir (/dev/disk/by-label: udev's \xHH
// escapes undone), cut to 11 characters; false when no link there points at the device.
bool host_label_from_links(const char *links_dir, dev_t device, std::string &label);

// --- Read ahead (host_readahead.cpp) -----------------------------------------------------------
// A search, and the lookups that follow it in another directory, ask for the status of the names
// they will want next; reader threads make those calls meanwhile. A result is taken once, and
// only while the program has changed nothing since it was asked for: it is then what the call
// made at the moment of taking would most likely have found, a moment earlier.
struct host_ahead_result {
    int stat_error = 0;               // 0, or errno of the lstat (fstatat, no link followed)
    struct stat st {};
    int attr_length = 0;              // bytes of user.DOSATTRIB, or -errno; HOST_AHEAD_NO_ATTR
    unsigned char attr[256];          // when it was not read (not asked, or no file)
};
constexpr int HOST_AHEAD_NO_ATTR = -100000;
struct host_ahead_window;
// One caller's run of names: the window being taken from and the next one, asked for early.
struct host_ahead_stream {
    std::shared_ptr<host_ahead_window> now, next;
    std::size_t pos = 0;              // the slot of now to look at first
    std::size_t asked_to = 0;         // the caller's own mark: where its last window ended
    std::size_t pause = 0;            // names to take before asking again
    std::size_t backoff = 0;          // the pause after the next window that changes spoil
    host_ahead_stream() = default;
    host_ahead_stream(host_ahead_stream &&) = default;
    host_ahead_stream &operator=(host_ahead_stream &&) = default;
    ~host_ahead_stream();
};
// Names a window holds at most.
constexpr std::size_t HOST_AHEAD_WINDOW = 64;
// True when s should be given its next window now (it has none, or is half through the last).
bool host_ahead_wanted(const host_ahead_stream &s);
// Asks for the status (and, with attributes, user.DOSATTRIB) of names (NUL-separated, in the
// order they will be taken) in the directory of dir_fd (host_dir: its path, for kernels without
// getxattrat). Does nothing where there are no readers.
void host_ahead_ask(host_ahead_stream &s, int dir_fd, const std::string &host_dir,
                    const std::string &names, std::size_t count, bool attributes);
// The result for name, or nullptr: not asked for, spoiled by a change, or not made yet (the
// caller then makes the call itself). Valid until the next call on s.
const host_ahead_result *host_ahead_take(host_ahead_stream &s, std::string_view name);
// The result for a lookup of dos_name in host_dir, when lookups there follow the last search
// (its names looked up in another directory, as a copy's target is); nullptr as above.
const host_ahead_result *host_ahead_followed(const std::string &host_dir, std::string_view dos_name);
// Lets go of everything s asked for.
void host_ahead_stop(host_ahead_stream &s);
// The program changed something: every result asked for before is spoiled; or only those asked
// for in host_dir, where the change touched nothing else.
void host_ahead_spoil();
void host_ahead_spoil_in(const std::string &host_dir);  // (host_search.cpp: it holds the streams)
// Spoils what s asked for.
void host_ahead_spoil_stream(host_ahead_stream &s);

// One search under way: its own reference to the listing it walks.
struct host_search {
    std::shared_ptr<const host_listing> listing;
    std::size_t next = 0;
    int drive = 0;
    char fields[11];                  // the pattern in field form
    std::uint16_t mask = 0;
    int dots = 2;                     // "." and ".." still to give: 0 = both, 1 = "..", 2 = none
    std::string dir;                  // host directory searched
    std::string parent;               // host directory of its DOS parent (for "..")
    std::string path;                 // scratch: kept for its capacity
    char last[DOS_NAME_SIZE] = {};    // the DOS name it gave last
    host_ahead_stream ahead;          // its own next entries
    std::string follow_dir;           // where lookups of its names follow it ("" none yet)
    host_ahead_stream follow;         // its next names in follow_dir
};

struct host_cache_slot {
    std::shared_ptr<host_listing> listing;
    std::uint64_t last_use = 0;
};

// What DOS would know of an open handle (the DOS handle is the host descriptor itself).
enum class host_handle_kind { none, read, write };
struct host_handle {
    int fd = -1;                      // the descriptor it describes
    host_handle_kind kind = host_handle_kind::none;
    // read: the source as it was when opened (or when its copy began again)
    struct stat opened {};
    int restarts = 0;                 // read: copies begun again because the source changed
    off_t read_to = 0;                // read: bytes read so far
    bool at_end = false;              // read: the last read came short at the size when opened
    // write: the new copy
    int dir_fd = -1;                  // its target directory (owned)
    bool replaces = false;            // an older copy holds the name
    std::uint64_t held = 0;           // and this room
    bool out_of_room = false;         // a write ran out of room; every later one fails
    bool unfinished = false;          // a write or a read failed while it was open
    bool too_big = false;             // the source cannot be held by the target's filesystem
    struct stat stamped {};           // its status read back after its stamp was set
    mode_t wanted_mode = 0;           // permission bits it must end with, until checked (0: none)
    bool stamp_read = false;          // and stamped holds it
    off_t written = 0;                // bytes put so far
    off_t handed_over = 0;            // bytes whose writeback has been started
    std::string temp;                 // temporary name, "" for an unnamed file
    host_target target;               // where it will be named
};

struct host_drive {
    bool present = false;
    std::string root;                 // real host path, no trailing '/' ("/" itself)
    int root_fd = -1;                 // O_PATH handle of root, for the run
    std::string cur_dos = "\\";       // DOS form of the current directory, without the drive
    std::string cur_host;             // real host directory of cur_dos
    bool warned_times = false;        // said once that the filesystem drops file times
    std::string last_target_dir;      // real directory of the last copy made here
};

// Redirected standard output, and the thread that writes out what has waited too long. Plain
// pthread objects: they need no destructor, so the process may end while the flusher sleeps.
struct host_console_state {
    static constexpr std::size_t BUFFER = 16384;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t waiting;           // signalled when the buffer stops being empty
    char buffer[BUFFER];
    std::size_t used = 0;             // bytes waiting; under lock
    struct timespec since {};         // when the oldest waiting byte came; under lock
    bool started = false;             // the flusher runs; under lock
    bool stopping = false;            // the process is ending; under lock
    pthread_t thread {};
    int stdout_is_terminal = -1;      // -1: not looked at yet
};

// Everything the Linux host keeps between calls, in one place, as the simulated machine keeps
// its own; host_reset_for_tests puts it back as at start. The parts a signal handler reads are
// fixed arrays published with single stores.
struct host_machine {
    // Drives (host_drives.cpp)
    host_drive drives[27];            // index 1 = A
    int current_drive = 0;
    mode_t umask = 022;               // the process's, read once

    // Directory handles (host_handles.cpp): real host path -> O_PATH handle
    static constexpr std::size_t DIR_HANDLES = 64;
    std::unordered_map<std::string, int> dir_handles;
    std::size_t dir_handle_limit = DIR_HANDLES;  // lower where few descriptors are allowed

    // Directory cache (host_dircache.cpp): listings kept at once; a walk needs about two per
    // level it is in, a copy one more.
    static constexpr std::size_t LISTINGS = 16;
    std::vector<host_cache_slot> listings;
    std::uint64_t listing_clock = 0;

    // Searches (host_search.cpp), keyed by the record's address
    std::unordered_map<const find_record *, host_search> searches;

    // Attributes (host_attrib.cpp)
    uid_t euid = 0;                   // read once: the program never changes it
    bool euid_known = false;
    std::vector<std::pair<dev_t, long>> fs_kinds;  // each device's filesystem type (f_type)
    std::set<dev_t> pseudo_devices;   // devices of the kernel's pseudo-filesystems
    int pseudo_state = 0;             // 0 not read, 1 read, -1 unreadable
    std::atomic<bool> no_getxattrat{false};  // the kernel has no getxattrat: attributes by path
    std::atomic<int> proc_fds{0};     // /proc/self/fd can be used: 1, cannot: -1, not known: 0

    // Read ahead (host_readahead.cpp): the reader threads and the windows waiting for them
    pthread_mutex_t ahead_lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t ahead_waiting = PTHREAD_COND_INITIALIZER;
    std::deque<std::shared_ptr<host_ahead_window>> ahead_queue;  // under ahead_lock
    int ahead_readers = -1;           // reader threads running; -1: not started yet
    int ahead_idle = 0;               // of them waiting for a window; under ahead_lock
    bool ahead_fork_handled = false;  // a child of fork starts without them
    static constexpr int AHEAD_WINDOWS = 32;
    std::atomic<int> ahead_windows{0};  // windows alive, each holding a descriptor
    int ahead_window_limit = 0;       // how many may be: none where few descriptors are allowed
    std::uint64_t change_epoch = 1;   // moved on by every change the program makes
    host_search *last_search = nullptr;  // the search that gave the last entry
    std::string follow_dir;           // where lookups followed a search last
    int follow_mask = -1;             // and the attribute mask of that search
    std::string ahead_names, ahead_dos_names;  // scratch: kept for their capacity

    // Interrupts and signals (host_signals.cpp)
    volatile sig_atomic_t interrupt_pressed = 0;
    void (*interrupt_routine)() = nullptr;
    bool handlers_installed = false;
    int sigint_ignored_at_start = -1;  // -1: not looked at yet

    // Memos (host_memo.cpp)
    struct lookup_memo {
        std::string host_dir;
        char dos[DOS_NAME_SIZE];
        bool found;
        std::string host_name;
        struct stat lst;
    };
    static constexpr std::size_t LOOKUP_MEMOS = 4;
    lookup_memo lookups[LOOKUP_MEMOS];
    std::size_t lookup_count = 0;     // valid entries, oldest overwritten first
    std::size_t lookup_next = 0;
    struct resolve_memo {
        std::string path;
        int drive;                    // the current drive when it was resolved
        int result;
        host_target target;
    };
    static constexpr std::size_t RESOLVE_MEMOS = 2;
    resolve_memo resolved[RESOLVE_MEMOS];
    std::size_t resolved_count = 0;   // as for the lookups
    std::size_t resolved_next = 0;
    std::size_t resolved_last = 0;    // the slot taken last
    struct dosattrib_memo {
        dev_t device;
        ino_t inode;
        struct timespec ctime;
        std::uint32_t word;
        int answer;
        std::uint64_t epoch;          // valid while it is dosattrib_epoch
    };
    // A walk reads each directory's files twice (the copy pass, then the search for
    // subdirectories), so one directory's worth of slots is enough; a slot is overwritten by
    // whichever inode hashes there next.
    static constexpr std::size_t DOSATTRIB_MEMOS = 4096;
    std::vector<dosattrib_memo> dosattribs;
    // Forgetting every slot moves the epoch on: a change costs no pass over the slots.
    std::uint64_t dosattrib_epoch = 1;

    // Paths (host_paths.cpp): scratch strings kept for their capacity
    std::string scratch_name;
    host_target scratch_target;       // what the file services resolve
    host_target search_dir;           // the directory a search starts in
    std::string scratch_real;

    // Files (host_files.cpp)
    std::deque<host_handle> handles;  // the open ones, and free slots (kind none); they stay put
    int copy_source = -1;              // the source and the new copy of the copy under way
    int copy_target = -1;
    std::string failed_dir;            // the last copy that failed: its directory and DOS name
    std::string failed_name;
    struct {
        bool valid = false;
        dos_stamp stamp{};
        struct timespec time {};
    } last_read;                       // the source time last read, to the nanosecond

    // Copies not yet named (host_copies.cpp)
    // A batch is flushed on a thread of its own while the next one is copied, so the two may be
    // waiting at once: up to PENDING_MAX copies in all, half that in a batch.
    static constexpr int PENDING_MAX = 2048;
    static constexpr std::uint64_t PENDING_BYTES = 64ull << 20;  // bytes per batch
    host_pending_copy pending[PENDING_MAX];
    volatile sig_atomic_t pending_count = 0;  // entries in use; the handler names those
    int in_flight = 0;                        // leading entries whose flush is under way
    bool flush_running = false;               // a flush was asked of the thread and not waited for
    bool flusher_started = false;             // the flush thread exists (it waits for work)
    pid_t flusher_pid = 0;                    // in this process (a child of fork has none)
    pthread_t flush_thread {};
    pthread_mutex_t flush_lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t flush_asked_cond = PTHREAD_COND_INITIALIZER;  // a flush is asked
    pthread_cond_t flush_done_cond = PTHREAD_COND_INITIALIZER;   // the one asked is done
    std::uint64_t flushes_asked = 0;          // under flush_lock
    std::uint64_t flushes_done = 0;           // under flush_lock
    std::vector<std::pair<dev_t, int>> flush_fds;  // its filesystems, a descriptor of each (owned)
    std::vector<int> flush_errors;            // its answer per filesystem: 0 or errno
    bool flight_failed[PENDING_MAX] = {};     // per entry in flight: its flush failed
    int flight_error[PENDING_MAX] = {};       // and the errno of that flush or of its naming
    std::vector<std::string> naming_dirs;     // the directories the flush thread names in
    int pending_limit = PENDING_MAX;          // lower where few descriptors are allowed
    std::string pending_dir[PENDING_MAX];     // host directory of each (not for the handler)
    std::uint64_t pending_bytes = 0;
    struct timespec batch_start {};
    std::unordered_map<std::string, int> pending_by_name;  // host_dir '\0' DOS name -> index
    std::string pending_key;                  // scratch: a key looked up, kept for its capacity
    std::vector<std::pair<dev_t, int>> written;            // filesystems written: a handle each
    std::atomic<unsigned> temp_serial = 0;    // the flush thread takes temporary names too
    bool descriptors_reserved = false;        // the descriptor table is grown for a batch
    std::atomic<bool> no_empty_path_link = false;  // linkat(AT_EMPTY_PATH) refused: through /proc
    std::uint32_t lost_copies = 0;            // counted as copied, then lost; not yet told
    host_ready_state ready;                   // unnamed files made ahead (host_ready.cpp)
    host_writeback_state writeback;           // big copies' writeback (host_writeback.cpp)
    std::vector<std::pair<dev_t, std::string>> unflushed;  // named since their disk's last flush
    volatile sig_atomic_t in_progress_dir = -1;  // temporary file of the copy under way
    char in_progress_temp[40] = {};

    // Console (host_console.cpp)
    host_console_state console;

    // Keyboard (host_keyboard.cpp): the terminal's modes, changed under host_signal_guard
    struct termios saved_mode {};     // the user's
    struct termios key_mode {};       // one key, no echo
    volatile sig_atomic_t key_mode_on = 0;
    bool suspend_installed = false;
    bool at_exit_registered = false;
    int lookahead = -1;               // a key the waiting-key test already took from the input
};

host_machine &host_state();
// The DOS error code for a host errno: the one place where errno becomes a DOS result.
int host_dos_error(int err);
// A host path or name as a message may show it: control bytes as \xHH.
std::string host_printable(std::string_view text);
// Tests only: closes every handle and puts the host back as at start (drives excepted).
void host_reset_for_tests();
