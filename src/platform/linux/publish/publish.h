// Publication: a new copy from its first byte to its name, and the one door every change the
// program makes to a filesystem passes.
#pragma once

#include <cstdint>
#include <string>

#include <sys/types.h>

#include "host.h"
#include "lookup/lookup.h"

// --- A new copy's states --------------------------------------------------------------------
// A new copy is written into an unnamed file (O_TMPFILE) in its target directory, or, where
// the filesystem has none (vfat, exFAT, FUSE), under a temporary name that no listing shows.
// Complete, it waits open until its batch has been flushed to the medium, and only then gets
// its name: a name never survives a power cut that its data did not. Until then it is there
// for the program under its name (lookups find it) though not for anyone else. Named, it waits
// for the flush that puts its name on the medium: only then is it durable, and only then may
// its source lose its archive bit.
//
//   writing ---> complete ---> in_flight ---> named ---> durable
//      |            |   |            |          |
//      |            |   +------------+----------+------> lost     (a flush or the naming
//      |            +-----------------------> named                failed: reported)
//      +------------+-----------------------> dropped  (a failed write; superseded or
//                                                       deleted before its name)
// complete goes to named or lost directly where a batch is flushed and named at once (the main
// flow's own flush, the handler of a terminating signal). The flush of a batch is one syncfs
// per filesystem where that reaches the medium, and where it does not (FUSE, network
// filesystems) an fsync of each copy before any name and of the names' directories after: a
// step of in_flight (or of complete -> named), never a state of its own, since the flush
// thread moves no state. named -> durable follows the next flush of the copy's filesystem
// (the next batch's, or the final one), or at once where the directories were flushed after
// the naming. Every move is made by host_copy_move (publish/states.cpp), which refuses a move
// its table does not allow.
enum class copy_state : unsigned char { writing, complete, in_flight, named, durable, lost, dropped };
constexpr int HOST_COPY_STATES = 7;
// Moves state to next, which must be allowed from where it is (asserts in checked builds).
// Main flow only; the handler of a signal has its own (publish/on_signal.cpp).
void host_copy_move(copy_state &state, copy_state next);
// True when the table allows state -> next. Async-signal-safe.
bool host_copy_move_allowed(copy_state state, copy_state next);

// The source a copy was made from, as it was read (files/ tells it when the source closes):
// its archive bit is cleared only once the copy is durable, and only while it is still this.
struct host_copy_source {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec mtime {};
};

// A running 64-bit digest of a stream of bytes, fed in pieces of any size (publish/verify.cpp):
// a copy's bytes as written, compared with what the medium gives back. Not cryptographic: it
// catches a medium that loses or garbles data, not an adversary.
struct host_digest {
    std::uint64_t lane[4] = {};
    std::uint64_t length = 0;          // bytes fed
    unsigned char tail[32] = {};       // fed but not yet mixed in
    unsigned tail_length = 0;
};
void host_digest_begin(host_digest &d);
void host_digest_add(host_digest &d, const void *bytes, std::size_t n);
std::uint64_t host_digest_value(const host_digest &d);

// A directory handle of a copy in the batch: counted from its first holder (fd, returned), one
// more holder (the same descriptor, or a duplicate where it cannot be counted; -1 with errno),
// one holder less (the last closes it; async-signal-safe).
int host_dir_handle_counted(int fd);
int host_dir_handle_share(int fd);
void host_dir_handle_let_go(int fd);

// A new copy while it is written: publish/ owns it, the write handle (files/) holds it and moves
// it only through the functions below. Main flow only.
struct host_new_copy {
    copy_state state = copy_state::writing;
    int dir_fd = -1;                  // its target directory (owned)
    bool replaces = false;            // an older copy holds the name
    std::uint64_t room_held = 0;      // and this room
    long fs_type = 0;                 // the target's filesystem type (statfs), 0 not known
    mode_t wanted_mode = 0;           // permission bits it must end with, until checked (0: none)
    bool mode_changed = false;        // set since it was made: it tells nothing of how files are
                                      // made there
    std::string temp;                 // temporary name, "" for an unnamed file
    bool marked = false;              // the temporary carries our mark (host_mark_temp)
    bool flushed = false;             // on the medium already, stamp included (host_copy_flush)
    std::uint32_t share_word = 0;     // a share's attribute word to set once named, 0: none
    host_target target;               // where it will be named
    host_copy_source source;          // what it is a copy of, once the source is closed
    bool checked = false;             // read back after its flush: digest holds what was written
    host_digest digest;
};
// Starts a new copy for t, existing or not: the file (unnamed where the filesystem allows it, or
// made ahead), its attributes marked or taken over from the older copy (keep_attributes), its
// record in c; its permission bits from its source's (source_mode, 0 not known). The descriptor
// open for writing, or -1 with errno.
int host_copy_start(const host_target &t, bool keep_attributes, mode_t source_mode,
                    host_new_copy &c);
// Makes room that replaced copies still hold, once a write of c ran out of it; false when there
// is nothing left to free. The copy's own older copy goes only when its room and the free space
// hold the rest of the copy: still_to_write bytes (by the source's size at open), and never when
// the source has grown since (source_grew): a copy that cannot fit keeps the older one whole.
bool host_copy_make_room(host_new_copy &c, std::uint64_t still_to_write, bool source_grew);
// The program wrote n bytes at offset at of c (read back later when the run checks its copies).
// A write anywhere but at the end of what was fed (the copy begins again: at 0) starts afresh.
void host_copy_wrote(host_new_copy &c, std::uint64_t at, const void *bytes, std::size_t n);
// Where the filesystem tells a failed write only at a flush (FUSE, network filesystems: the
// client writes behind), flushes the complete, stamped copy open as fd now, so that a write
// that failed fails before the copy is reported. 0 (elsewhere always) or the flush's errno.
int host_copy_flush(int fd, host_new_copy &c);
// The copy's temporary name goes now (the copy in progress was deleted); its handle stays open
// until it is closed, and dropped then.
void host_copy_remove_temp(host_new_copy &c);
// The program closed the copy open as fd: it joins the batch (bytes written, stamped: its
// status read back after its stamp, or nullptr), or, unfinished, it is dropped and fd closed.
// A copy of the same name waiting in the batch is superseded either way only when it joins.
void host_copy_close(int fd, host_new_copy &c, bool unfinished, std::uint64_t bytes,
                     const struct stat *stamped);

// --- Copies not yet named (publish/batch.cpp) -------------------------------------------------
// A temporary name unique to this run: .tvx-<token>-<n>.tmp, or .tvx-<token>-l<n>.tmp for the
// name a replacing copy takes for the instant before its rename; the token is 10 base-32
// digits (0-9, a-v) drawn from the kernel's random source once per process (the form is
// lookup/'s: HOST_TEMP_PREFIX, host_is_temp_name). Async-signal-safe; any thread.
constexpr std::size_t HOST_TEMP_SIZE = 40;
void host_temp_name(char out[HOST_TEMP_SIZE], bool for_link);
// A temporary of a run that lives is held under an open file description lock on its file for
// as long as the run holds it open; a later run removes only those whose lock it can take.
enum class host_temp_hold { held, taken, no_locks };
// Takes that lock on fd (a temporary or unnamed copy of ours, open for writing): taken when
// another run holds it (it is clearing that very file: take another name). Async-signal-safe.
host_temp_hold host_hold_temp(int fd);
// A temporary of ours carries a mark beside its name: the token and the file's inode (ino; 0:
// read it), in an extended attribute only TVX writes, set under the lock. False where the
// filesystem keeps none. Async-signal-safe; any thread.
bool host_mark_temp(int fd, ino_t ino);
// The mark goes once the copy has its own name. Async-signal-safe; any thread.
void host_unmark_temp(int fd);
// The same for a new temporary of the main flow: a filesystem that refused a mark once is not
// asked again in this run.
bool host_mark_new_temp(int fd);
// Before the first copy of the run into the directory t names (dir_fd: its handle): removes
// the temporaries of runs that are gone, proven ours by their mark, where locks can be trusted;
// where they cannot (a filesystem other machines may share) or no mark is kept, leaves them and
// says so once.
void host_clear_stale_temps(const host_target &t, int dir_fd);
// Fills t for a pending copy under t's directory and DOS name: exists, st, host as
// /proc/self/fd/N, pending. false when there is none; a copy the flush thread was naming is
// settled first and then found on the disk, so an index handed out is never in flight.
bool host_pending_lookup(host_target &t);
// Drops the pending copy index (deleted, or replaced by a later one of the same name); never
// one in flight (host_pending_lookup settles those).
void host_drop_pending(int index);
// Flushes the pending copies' filesystems and names them. Failures are reported on the error
// stream, counted as lost and leave nothing that looks current. 0, or DOS_ERR_WRITE_FAULT when
// some copy was lost.
int host_publish_copies();
// Waits for the batch the flush thread flushes and names, and takes in what it did: the names
// into the listings, the losses reported. The number lost.
int host_settle_names();
// True while the flush thread may be giving names in host_dir: a change of the directory seen
// then is ours, and the names are still found as pending.
bool host_naming_in(const std::string &host_dir);
// True when a pending copy waits in host_dir.
bool host_pending_in(const std::string &host_dir);
// The room older copies on device hold until their pending successors are named.
std::uint64_t host_room_held(dev_t device);
// Flushes every filesystem that has names given since its last flush, and makes the archive
// clears that waited for those names. 0 or DOS_ERR_WRITE_FAULT.
int host_flush_written();
// Reads back every copy the run named that still holds its name, once the last flush is done:
// one that no longer reads as written is reported lost and removed. The number lost.
int host_check_copies_again();
// The serial of the last copy queued (0 before the first), and whether a copy was lost.
std::uint64_t host_last_copy();
bool host_copy_lost(std::uint64_t serial);
// True when the copy's fate is known: lost, read back at the run's end, or the run reads back
// nothing. Only an interrupted read-back leaves it unknown.
bool host_copy_proven(std::uint64_t serial);
// The interrupt key was answered under read-back: the read-backs stop (the flush thread's
// batch is taken in), and the copies still waiting for their names are dropped: no line claims
// them. Main flow.
void host_give_up_read_back();
// The archive clears whose copies are durable now are made (main flow, at a point where no
// resolution is under way: a clear resolves its source again).
void host_make_due_clears();
// From a terminating signal's handler: names the pending copies that are already reported as
// copied (after a flush) and removes the temporary file of the copy in progress. Only
// async-signal-safe calls.
void host_settle_copies_on_signal();

// --- The door (publish/door.cpp) ----------------------------------------------------------------
// Every change the program makes to a filesystem passes here, and each function makes the call
// and then forgets what the caches (lookup/) hold that the change made false. Results are 0 or
// the errno of the failed call, unless said otherwise.
// A delete of t is about to be decided: the lookups, every remembered attribute value and what
// was read ahead in t's directory (everywhere, for a link or a root) go, so that its checks
// read the entry as it is now.
void host_door_forget_before_delete(const host_target &t);
// Removes the existing named entry t.
int host_door_remove(const host_target &t);
// Gives the older copy named from in t's directory the name to (its source's own), never over
// another entry: on a filesystem that folds case a change of case alone is allowed.
int host_door_rename_older(const host_target &t, const std::string &from, const std::string &to);
// Sets the times of the open file fd (futimens); unnamed: a new copy of ours, which no cache
// knows by its name yet.
int host_door_set_stamp(int fd, const struct timespec times[2], bool unnamed);
// Gives the new copy fd the permission bits mode (no cache knows it yet).
int host_door_set_mode(int fd, mode_t mode);
// The new copy fd begins again, empty (its source changed while it was read).
int host_door_empty_copy(int fd);
// Sets read-only, hidden, system and archive of the existing entry t (other bits ignored):
// through a handle on the very entry resolved. 0 or the DOS error. The archive bit of the source
// of the copy just made is cleared only once that copy is durable: a change that clears it and
// nothing else waits with the copy's record (and is dropped if the copy is lost).
int host_door_set_attributes(const host_target &t, std::uint16_t attrib);
// An unnamed file in the directory dir_fd for a new copy, open for writing; -1 with errno (the
// filesystem may have none: EOPNOTSUPP, EISDIR, EINVAL). Any thread.
int host_door_open_unnamed(int dir_fd);
// What the filesystem of the directory dir_fd keeps of the modification time set: a file of the
// probe's own, unnamed, or where the filesystem has none and may_name, under a temporary name
// (held as a new copy's is), is stamped and its status read back into kept, with the
// terminating signals held off; the file is gone when this returns. 0 or the errno that stopped
// it. A copy in progress may be open meanwhile.
int host_door_probe_stamp(int dir_fd, bool may_name, const struct timespec &set,
                          struct timespec &kept);

// --- Unnamed files made ahead (publish/ready.cpp) --------------------------------------------------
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

// --- Writeback (publish/writeback.cpp) -----------------------------------------------------------
// Starts the writeback of length bytes of fd from from (SYNC_FILE_RANGE_WRITE) on the
// writeback thread. Where that thread is busy: false, and nothing started, unless even_here;
// where there is none, here.
bool host_start_writeback(int fd, off_t from, off_t length, bool even_here);
// True where a copy's bytes must pass through dos_write (--verify digests them): a big copy
// may not go between handles by the kernel alone.
bool host_copy_needs_bytes();
// Waits until the writeback thread holds no copy: one dropped after a failed write frees its
// room only when the thread's descriptor of it closes too.
void host_settle_writeback();

// True when some copy waits for its name (holding descriptors).
bool host_copies_waiting();
// Tests only (host_reset_for_tests): the part back as at start.
void host_reset_publish_for_tests();
