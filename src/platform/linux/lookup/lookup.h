// Lookups: what the other parts may use of DOS paths resolved to handles and host names, 8.3
// names and aliases, the listings of directories, searches, the memos of one decision with the
// doors every change passes, and the status read ahead on reader threads.
//
// Everything here runs on the main thread, except host_join (the readers use it too) and what
// the read-ahead section says of the readers. Failures inside the part are errno values (0 for
// success), taken where the failing call returns; the DOS services map them to DOS codes.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host.h"

// --- Paths (paths.cpp) --------------------------------------------------------------------------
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
    bool own_copy = false;            // host_name names a source's own copy (copy_names.cpp): the
                                      // batch knows that copy by it, not by the DOS name
};
// 0 when every directory on the way exists and the path stays inside its drive; the last
// component need not exist (exists tells). Else a DOS code: DOS_ERR_INVALID_DRIVE for a bad
// drive; DOS_ERR_ACCESS_DENIED where a directory on the way (or the last one) cannot be searched;
// DOS_ERR_PATH_NOT_FOUND for every other failure: a missing directory on the way, a name that is
// not a valid 8.3 name, ".." above a root, a link leading out of the drive (or nowhere), a
// trailing separator after a file, or a path whose DOS form does not fit DOS_PATH_SIZE; where the
// host failed to read a directory on the way or the last one, host_read_failure's code (memory
// short: DOS_ERR_NO_MEMORY). A reused out keeps its strings' capacity, so resolving in a loop
// does not allocate.
int host_resolve(const char *dos_path, host_target &out);
// Everything but the last name: its directory (host_dir, dir_fd) and DOS names, as host_resolve
// gives them; nothing of the last name is looked up (exists stays false).
int host_resolve_dir(const char *dos_path, host_target &out);
// The same for callers that only look: the resolution of the same path in the same decision is
// made once. Valid until the next change, search step or resolution.
const host_target *host_resolve_once(const char *dos_path, int &result);
// The DOS code of a failure of the host itself while it read a directory or an entry (EIO and
// the like: DOS_ERR_READ_FAULT; descriptors or memory short), or 0 where error is an answer
// about the path (0, no such entry, no directory, a link too many, refused, outside the drive).
int host_read_failure(int error);
// Joins a host directory and a name ("/" + "A" is "/A"); out may be dir itself. Any thread.
void host_join(std::string &out, const std::string &dir, std::string_view name);
// Opens the resolved existing entry through its directory's handle, never following a link
// (flags as for openat(2); O_NOFOLLOW and O_CLOEXEC are added). -1 with errno on failure
// (ENOENT for a target that names no entry or a root).
int host_open_entry(const host_target &t, int flags);

// --- Directory handles (dir_handles.cpp) --------------------------------------------------------
// The handle (O_PATH) of a real host directory inside drive, opened one name at a time from
// the drive's root without following links; -1 with errno when a step is missing, not a
// directory or a link (EXDEV: real_dir is not inside the drive). Borrowed from the cache: valid
// until the next call.
int host_dir_handle(int drive, const std::string &real_dir);
// The cached handle of a directory (a drive's root included), or -1.
int host_cached_dir_handle(const std::string &real_dir);
// Closes every cached handle (the drive table changed), and forgets what hangs on them.
void host_forget_dir_handles();
// Follows the link dir/name step by step while it stays inside drive: where its last link
// leads (real_dir, real_name; real_name "" when it is the drive's root, real_dir) and that
// entry's status. false when it leads out, nowhere, or through too many links.
bool host_follow_link(int drive, const std::string &dir, const std::string &name,
                      std::string &real_dir, std::string &real_name, struct stat &st);

// --- Names (names.cpp) --------------------------------------------------------------------------
// The alias of a host name that cannot be shown as itself: a valid 8.3 name with a '~', made of
// the name's own valid characters and a hash of the whole name; salt > 0 gives the alternatives
// tried, in order, when the alias is already taken in the directory. dos gets the NUL-terminated
// alias (at most 12 characters).
void host_alias_of(std::string_view host_name, unsigned salt, char dos[DOS_NAME_SIZE]);
// The upper-cased name when host_name is a valid 8.3 name, else false.
bool host_plain_dos_name(std::string_view host_name, char dos[DOS_NAME_SIZE]);

// --- Directory cache (listings.cpp) -------------------------------------------------------------
// One directory's entries with their DOS names, sorted by DOS name. Owned by the cache; a search
// holds its own reference, so a listing it walks never changes under it.
// A directory may hold hundreds of thousands of entries, each listed in its source's listing and
// again in its target's: the records are small and fixed, and the texts live in an arena.
struct host_dir_entry {
    std::uint32_t name_offset;  // into host_listing::names
    std::uint8_t name_length;   // a host name has at most 255 bytes
    std::uint8_t type;          // d_type as readdir gave it (DT_UNKNOWN possible)
    bool removed;               // deleted by this program after the listing was read
    bool own_dos;               // the host name is its own DOS name (a plain upper-case 8.3
                                // name: the common case); else the DOS name follows it
};
// NUL-terminated texts in blocks that never move: growing costs no copy of what is there (and
// no moment with two copies in memory), and an offset stays valid for the arena's life.
class host_name_arena {
public:
    static constexpr std::uint32_t BLOCK = 1u << 16;
    // Appends text, a NUL and room more bytes; its offset. A text never straddles two blocks.
    std::uint32_t add(std::string_view text, std::size_t room = 0);
    const char *at(std::uint32_t offset) const
    {
        return blocks_[offset / BLOCK].data() + offset % BLOCK;
    }
    char *at(std::uint32_t offset) { return blocks_[offset / BLOCK].data() + offset % BLOCK; }

private:
    std::vector<std::string> blocks_;
};
struct host_listing {
    std::string host_dir;
    struct stat st {};                   // the directory's status when it was read
    host_name_arena names;               // host names and the DOS names that differ from them
    std::deque<host_dir_entry> entries;  // sorted by DOS name (strcmp); a deque never holds
                                         // its old and new copy at once as it grows
    std::vector<host_dir_entry> recent;  // created since, sorted by DOS name; merged in batches
    bool order_dependent = false;        // some DOS name hangs on another entry (a case
                                         // variant, or an alias moved on by a clash)
    // What searches of this listing gave of its regular files, one per entry (search.cpp): a
    // walk's pass for subdirectories comes over the files its copy pass has just looked at.
    // Main thread only, as the whole listing.
    struct seen_file {
        std::uint32_t size;
        std::uint32_t generation;        // valid while it is seen_generation
        std::uint16_t date, time;
        std::uint8_t attrib;
    };
    mutable std::vector<seen_file> seen;     // empty, or one per entry
    mutable std::uint32_t seen_generation = 1;  // moved on to forget them all at once
    std::string_view host_name(const host_dir_entry &e) const
    {
        return {names.at(e.name_offset), e.name_length};
    }
    const char *dos_name(const host_dir_entry &e) const
    {
        return names.at(e.own_dos ? e.name_offset : e.name_offset + e.name_length + 1);
    }
};
// The listing of a host directory, read anew when the directory's modification or change time
// (in ns), device or inode differ from when it was read; nullptr when it cannot be read, with
// the errno of the failure in *error (ENOTDIR: host_dir is no directory). Recent creates are
// merged in, so entries alone is the whole listing.
std::shared_ptr<const host_listing> host_listing_of(const std::string &host_dir,
                                                    int *error = nullptr);
// Finds the entry shown under dos_name (upper-case) in host_dir (whose handle is dir_fd): 0 with
// its host name and lstat, or the errno of the failure (ENOENT: no entry shows under that name).
// A remembered lookup gives the answer of the call it remembers.
int host_find_entry(const std::string &host_dir, int dir_fd, std::string_view dos_name,
                    std::string &host_name, struct stat &lst);
// Whether the cached listing of host_dir, however old, shows an entry as dos_name: 1 yes, 0 no,
// -1 none is cached. A hint only (which names are worth a status read); an answer is taken from
// a listing only once its directory's status says it is current.
int host_listed(const std::string &host_dir, std::string_view dos_name);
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


// Whether host_dir holds an entry of exactly this name (case and all), as its listing shows: 1
// yes, 0 no, -1 it cannot be read. On a filesystem that folds case, a status read also finds the
// name's case variants.
int host_listed_exactly(const std::string &host_dir, std::string_view name);
// The same asked of the cached listing, however old, as a hint (host_listed): -1 none is cached;
// 0 may also be a name under a salted alias.
int host_cached_exactly(const std::string &host_dir, std::string_view name);


// --- The copy's own name (copy_names.cpp) -------------------------------------------------------
// The name under which t's copy is looked up and made, where t (resolved up to its last name) is
// the target the DOS logic last bound to a source (dos_copy_source); nullptr where t is looked up
// by its DOS name.
const std::string *host_copy_name_of(const host_target &t);
// The status of t's own copy under t.host_name, never a link followed: as read ahead where the
// lookups follow a search, else read now. 0 or the errno.
int host_copy_status(const host_target &t, struct stat &lst);
// Whether a filesystem of type fs_type (statfs's f_type) can hold name as it is, and whether it
// finds a name in any case.
bool host_name_fits(std::string_view name, long fs_type);
bool host_folds_case(long fs_type);


// --- Memos (memo.cpp) ---------------------------------------------------------------------------
// What the host remembers of entries between calls, and the doors every change passes.
// Lookups of one decision: deciding on one found file asks for the same two names several
// times (exists, status, open), so the last few answers, found or not, are remembered, but only
// until the next search step or the next change the program makes to any file; a file changed
// by others in those microseconds is seen at the next decision. Stored attribute values are
// remembered per inode while its change time (to the nanosecond) stays the same: every write of
// an extended attribute and every mode change moves it (where change times are coarse, a change
// by another process in the same clock tick as our read is seen at the next one).
// A lookup's answer is host_find_entry's: 0 (host_name and lst given) or the errno of its failure.
bool host_recall_lookup(const std::string &host_dir, std::string_view dos_name, int &error,
                        std::string &host_name, struct stat &lst);
void host_remember_lookup(const std::string &host_dir, std::string_view dos_name, int error,
                          std::string_view host_name, const struct stat *lst);
// Whole resolutions of the same decision, as the lookups: the file services ask for the same two
// paths a few times over. Keyed by the path's text and the current drive. A slot is taken for a
// path (the oldest goes), resolved into, then given its result.
const host_target *host_recall_resolved(const char *dos_path, int &result);
host_target &host_remember_resolved(const char *dos_path);
void host_resolved_result(int result);
// A stored attribute value and the answer of its read (the attributes' own three-valued result,
// kept as an int: this part does not know its type).
bool host_recall_dosattrib(const struct stat &st, std::uint32_t &word, int &answer);
void host_remember_dosattrib(const struct stat &st, std::uint32_t word, int answer);
// The status of a host directory (its real path; dir_fd its handle, or -1 for the cached one)
// for a caller that wants what the handle is (device, inode, filesystem), which never changes:
// the status its directory's last listing check read in this decision, or read now. Its times
// may be a moment old. Kept as the lookups are, but not forgotten by a change to a copy without
// a name. false with errno.
bool host_dir_status(const std::string &host_dir, int dir_fd, struct stat &st);
// The same read now, for a listing's currency; what host_dir_status gives after it.
bool host_dir_status_now(const std::string &host_dir, int dir_fd, struct stat &st);
// The door: forgets the lookups and what is remembered of entry (every entry for nullptr), and
// spoils what was read ahead: everywhere, or, for a change confined to the names of one
// directory (in_dir: its real host path, as resolutions give it), there alone. Called once by
// every change the program makes.
void host_forget(const struct stat *entry, const std::string *in_dir = nullptr);
// The door for a change to a copy that has no name yet (made, stamped, put in the batch): the
// lookups go, since they find it by its name in the batch; nothing named changed, so what is
// remembered of named entries and what was read ahead stay.
void host_forget_unnamed();
// No door for a change: the lookups and resolutions of one decision go, nothing else. A search
// step, a change of directory and the loss of the directory handles call it; what is remembered
// of entries stays, so a walk's second pass over a directory reads no attribute again.
void host_forget_lookups();


// --- File status (status.cpp) -------------------------------------------------------------------
// DOS stamp of a host time (local time, 2-second resolution, clamped to 1980..2107) and back
// (the stamp's local time, nanoseconds 0).
dos_stamp host_stamp_of(const struct timespec &t);
// A host size in DOS's 32 bits, saturating.
std::uint32_t host_dos_size(const struct stat &st);
struct timespec host_time_of(dos_stamp stamp);
// How the resolved source's time compares with target's (an entry in the directory dir_fd on
// drive), as dos_source_newer tells it: 1 later, 0 the same, -1 earlier, at the precision both
// keep (the DOS stamps where the target keeps nothing finer); 1 where the target's filesystem
// keeps no times (currency.cpp).
int host_time_order(const host_target &source, int drive, int dir_fd, const struct stat &target);

// --- Currency (currency.cpp) --------------------------------------------------------------------
// The step of the times a filesystem keeps, in nanoseconds, from a modification time set on a
// file there and the time read back: the finest step of those filesystems keep (powers of ten
// nanoseconds, two seconds, ten seconds, a minute, an hour, a day) to which the time set comes
// as read back (cut down, or rounded). HOST_STAMPS_NOT_KEPT where none does: the filesystem
// keeps some other time.
constexpr std::int64_t HOST_STAMPS_NOT_KEPT = -1;
std::int64_t host_step_kept(const struct timespec &set, const struct timespec &kept);
// True when kept is the time set on a file of device (in the directory dir_fd, on drive, of
// filesystem type fs_type) as that filesystem keeps times: cut to the step it was measured to
// keep, measured now where it was not yet. False where it keeps DOS stamps alone (FAT).
bool host_time_kept(int drive, dev_t device, int dir_fd, long fs_type, const struct timespec &set,
                    const struct timespec &kept);


// --- Read ahead (readahead.cpp; the search-side pieces in search.cpp) ---------------------------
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
constexpr std::size_t HOST_AHEAD_WINDOW = 128;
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
// The same for a lookup of a copy by its host name (what the search's entry is called there).
const host_ahead_result *host_ahead_followed(const std::string &host_dir, std::string_view dos_name,
                                             std::string_view host_name);
// Lets go of everything s asked for.
void host_ahead_stop(host_ahead_stream &s);
// The program changed something: every result asked for before is spoiled; or only those asked
// for in host_dir, where the change touched nothing else.
void host_ahead_spoil();
void host_ahead_spoil_in(const std::string &host_dir);  // (search.cpp: it holds the streams)
// Spoils what s asked for.
void host_ahead_spoil_stream(host_ahead_stream &s);

// Tests only (host_reset_for_tests): the part back as at start.
void host_reset_lookup_for_tests();
