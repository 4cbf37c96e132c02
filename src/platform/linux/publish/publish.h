// Publication: a new copy from its first byte to its name.
#pragma once

#include <cstdint>
#include <string>

#include <sys/types.h>

#include "host.h"

struct host_target;
// --- Copies not yet named (host_copies.cpp) -------------------------------------------------
// A new copy is written into an unnamed file (O_TMPFILE) in its target directory, or, where
// the filesystem has none (vfat, exFAT, FUSE), under a temporary name that no listing shows.
// Complete, it waits open until its batch has been flushed to the medium, and only then gets
// its name: a name never survives a power cut that its data did not. Until then it is there
// for the program under its name (lookups find it) though not for anyone else.
constexpr const char *HOST_TEMP_PREFIX = ".tvx-";
constexpr const char *HOST_TEMP_SUFFIX = ".tmp";
// A temporary name unique to this process: .tvx-<pid>-<n>.tmp, or .tvx-<pid>-l<n>.tmp for the
// name a replacing copy takes for the instant before its rename. Async-signal-safe; any thread.
constexpr std::size_t HOST_TEMP_SIZE = 40;
void host_temp_name(char out[HOST_TEMP_SIZE], bool for_link);
// True for a temporary name of ours (never listed; cleared away by a later run).
bool host_is_temp_name(std::string_view host_name);
// A temporary file of ours (host_is_temp_name) in the directory of dir_fd whose process is gone
// was left by a run that was killed or lost its power: it goes.
void host_clear_stale_temp(int dir_fd, std::string_view name);
// Fills t for a pending copy under t's directory and DOS name: exists, st, host as
// /proc/self/fd/N, pending. false when there is none; a copy the flush thread was naming is
// settled first and then found on the disk, so an index handed out is never in flight.
bool host_pending_lookup(host_target &t);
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
// True when some copy waits for its name (holding descriptors).
bool host_copies_waiting();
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

// --- Writeback (host_writeback.cpp) -----------------------------------------------------------
// Starts the writeback of length bytes of fd from from (SYNC_FILE_RANGE_WRITE) on the
// writeback thread. Where that thread is busy: false, and nothing started, unless even_here;
// where there is none, here.
bool host_start_writeback(int fd, off_t from, off_t length, bool even_here);
// Waits until the writeback thread holds no copy: one dropped after a failed write frees its
// room only when the thread's descriptor of it closes too.
void host_settle_writeback();

// Tests only (host_reset_for_tests): the part back as at start.
void host_reset_publish_for_tests();
