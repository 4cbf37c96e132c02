// The publication part's own state (its files alone include this).
#pragma once

#include <atomic>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <pthread.h>
#include <signal.h>

#include "publish/publish.h"
#include "threads/threads.h"
#include "spill.h"

// Who names a copy: taken once, by the flush thread or by a signal's handler. The claim is the
// one word of a copy that those two race for (std::atomic_ref CAS); it stays beside the state
// rather than in it because the state is moved by the main flow (and by the handler, on main,
// while the main flow holds signals off whenever it moves one), and the flush thread never reads
// it: it works from what start_flush hands it. Folding the claim into the state would make every
// move an atomic one and the flush thread a mover too.
enum : int { CLAIM_FREE, CLAIM_TAKEN, CLAIM_DONE };
// A complete copy waiting for its name. Written by the main flow while it is complete, with
// signals held; constant while in flight; read by the flush thread (entries in flight) and by
// the handler (all of them).
struct host_pending_copy {
    copy_state state = copy_state::dropped;  // main flow, signals held; the handler at its end
                                             // (an empty place holds no copy: dropped)
    int fd = -1;                      // the complete copy, unnamed or under temp
    int dir_fd = -1;                  // its target directory (owned)
    dev_t device = 0;                 // filesystem, for the flush
    ino_t dir_inode = 0;              // its target directory, flushed once per batch after names
    bool flush_each = false;          // syncfs does not reach its medium: fsync of each copy
    bool flushed = false;             // and that fsync was made before it was reported
    std::uint64_t serial = 0;         // which copy this is, for the archive clear that follows it
    bool replaces = false;            // an older copy holds the name and its room
    std::uint64_t room_held = 0;      // that room, in bytes
    int claim = CLAIM_FREE;           // CLAIM_*: flush thread and handler, std::atomic_ref only
    std::uint64_t bytes = 0;
    struct timespec mtime {};         // as stamped
    char name[256] = {};              // host name to give
    char temp[HOST_TEMP_SIZE] = {};   // temporary name, "" for an unnamed file
    bool marked = false;              // the temporary carries our mark, taken off once named
    std::uint32_t share_word = 0;     // a share's attribute word to set once named, 0: none
    char dos_path[DOS_PATH_SIZE] = {};  // for messages
    char dos_name[DOS_NAME_SIZE] = {};  // the name the program looks it up by
    bool own_copy = false;            // a source's own copy: looked up by name instead
    host_copy_source source;          // what it is a copy of (not for the handler)
    ino_t inode = 0;                  // the copy's own file, for the run's last check
    bool checked = false;             // read back after its flush against digest (--verify)
    std::uint64_t digest = 0;
    bool clear_waits = false;         // main: its source's archive bit is cleared once durable
    char source_path[DOS_PATH_SIZE] = {};  // main: that source, to resolve again then
    // Still to be named: complete or in flight (and not dropped, named or lost).
    bool waiting() const { return state == copy_state::complete || state == copy_state::in_flight; }
};

// A named copy whose name is not yet known to be on the medium (named), and the archive clear
// of its source that waits for it. Main flow only.
struct host_named_copy {
    copy_state state = copy_state::named;
    dev_t device = 0;
    std::uint64_t serial = 0;
    std::string dos_path;             // for the report, should the flush fail
    bool clear_waits = false;
    host_copy_source source;
    std::string source_path;
};

// A copy named in a run that checks its copies, read back once more at the run's end: the
// medium may have lost it to later writes (a stick that claims more room than it has wraps them
// onto earlier data). Main flow.
struct host_checked_copy {
    std::uint64_t serial = 0;
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t bytes = 0;
    std::uint64_t digest = 0;
    std::string host_dir;
    std::string name;
    std::string dos_path;
};

// Unnamed files made ahead (ready.cpp). What is not marked is the main thread's.
struct host_ready_state {
    static constexpr int MAX = HOST_READY_MAX;
    host_lock lock;                   // guards what is marked lock (main, maker)
    pthread_cond_t wanted = PTHREAD_COND_INITIALIZER;  // lock: the maker has work, or is off
    host_worker maker {"tvx-make"};
    bool off = false;                 // lock: none to be made, and the maker's handles go
    bool refused = false;             // lock: the directory takes no unnamed files
    int dir = -1;                     // lock: the maker's own handle of the directory; only the
                                      // maker closes it, and uses it unlocked
    int next_dir = -1;                // lock: the next directory's, handed over to the maker
    dev_t dev = 0;                    // the directory made for
    ino_t ino = 0;
    long fs_type = 0;                 // lock: its filesystem's type, for marking the files
    unsigned generation = 0;          // lock: moved on whenever the files ready are dropped
    int fd[MAX] = {};                 // lock: the files ready
    int dir_fd[MAX] = {};             // lock: and a handle of the directory each
    int count = 0;                    // lock
    int taken = 0;                    // lock: files taken in this directory
    dev_t seen_dev = 0;               // the directory of the last new copies, and how many
    ino_t seen_ino = 0;
    int seen = 0;
};

// The writeback of big copies (writeback.cpp). What is not marked is the main thread's.
struct host_writeback_state {
    host_lock lock;                   // guards what is marked lock (main, writer)
    pthread_cond_t asked = PTHREAD_COND_INITIALIZER;  // lock: a range is handed over
    pthread_cond_t idle = PTHREAD_COND_INITIALIZER;   // lock: the writer holds none
    host_worker writer {"tvx-writeback"};
    int fd = -1;                      // lock: the range handed over, on the writer's own
    off_t from = 0;                   // descriptor of the file (closed by the writer); -1
    off_t length = 0;                 // when it holds none
};

struct host_publish_part {
    // A batch is flushed on a thread of its own while the next one is copied, so the two may be
    // waiting at once: up to PENDING_MAX copies in all, half that in a batch.
    static constexpr int PENDING_MAX = HOST_PENDING_MAX;
    static constexpr std::uint64_t PENDING_BYTES = 64ull << 20;  // bytes per batch
    // The batch. Main flow, signals held while it changes; entries [0, in_flight) are handed to
    // the flush thread read-only until finish_in_flight; the handler reads [0, pending_count).
    host_pending_copy pending[PENDING_MAX];
    volatile sig_atomic_t pending_count = 0;  // entries in use (one store); the handler names those
    int in_flight = 0;                        // main: leading entries whose flush is under way
    bool flush_running = false;               // main: a flush was asked of the thread, not waited for
    host_worker flusher{"tvx-flush"};         // main starts and asks it
    host_lock flush_lock;                     // guards flushes_asked and flushes_done
    pthread_cond_t flush_asked_cond = PTHREAD_COND_INITIALIZER;  // a flush is asked
    pthread_cond_t flush_done_cond = PTHREAD_COND_INITIALIZER;   // the one asked is done
    std::uint64_t flushes_asked = 0;          // under flush_lock
    std::uint64_t flushes_done = 0;           // under flush_lock
    // Hand-off to the flush thread, per entry in flight: written by main before the ask (live),
    // by the thread before it is done (the answers), read by main after the wait.
    bool flight_live[PENDING_MAX] = {};       // to be flushed and named
    int flight_flush[PENDING_MAX] = {};       // its filesystem's flush: 0 or errno
    int flight_error[PENDING_MAX] = {};       // and its naming: 0 named, or the errno that lost it
    int flight_sync[PENDING_MAX] = {};        // and its directory's flush after it (flush_each)
    std::vector<std::string> naming_dirs;     // main: the directories the flush thread names in
    std::string pending_dir[PENDING_MAX];     // main: host directory of each (not for the handler)
    std::uint64_t pending_bytes = 0;          // main
    struct timespec batch_start {};           // main
    std::unordered_map<std::string, int> pending_by_name;  // main: host_dir '\0' DOS name -> index
    std::string pending_key;                  // main scratch: a key looked up, kept for its capacity
    std::vector<std::pair<dev_t, int>> written;            // main: filesystems written, a handle each
    std::atomic<unsigned> temp_serial = 0;    // any thread: the flush thread takes temporary names too
    char temp_token[11] = {};                 // the run's token; written before any thread starts
    std::unordered_set<std::string> temps_cleared;  // main: directories cleared of stale temporaries
    bool temps_left_told = false;             // main: said that some were left
    bool temps_unproven_told = false;         // main: said that some could not be proven ours
    std::vector<dev_t> unmarked_devices;      // main: filesystems that keep no temporary's mark
    std::atomic<bool> no_empty_path_link = false;  // any namer: linkat(AT_EMPTY_PATH) refused
    std::uint32_t lost_copies = 0;            // main: counted as copied, then lost; not yet told
    std::vector<std::uint64_t> lost_serials;  // main: which copies were lost, for their held lines
    bool lost_sorted = true;                  // main: lost_serials is in order
    host_ready_state ready;                   // unnamed files made ahead (publish/ready.cpp)
    host_writeback_state writeback;           // big copies' writeback (publish/writeback.cpp)
    std::vector<host_named_copy> unflushed;   // main: named since their disk's last flush
    std::vector<host_named_copy> due_clears;  // main: durable, their sources' clears not made yet
    // Read-back (publish/verify.cpp): set before any thread starts, read-only after.
    bool verify = false;                      // --verify: each copy read back before its name
    std::vector<unsigned char> read_back[2];  // its buffers: the flush thread or main, the handler
    // main: named copies to read back at the run's end, as records (verify.cpp), kept out of
    // memory, and what reads them, a window at a time
    host_spill checked;
    host_spill_reader checked_reader;
    std::vector<host_checked_copy> check_window;
    bool checked_again = false;               // main: that was done; the archive clears may go
    std::uint64_t proven_through = 0;         // main: copies up to this serial read back at the end
    // Set by main once the interrupt key was answered: no read-back goes on (the flush thread's
    // stops between reads), and what waits for its name is dropped, claimed by no line.
    std::atomic<bool> read_back_given_up = false;
    std::uint64_t checked_bytes = 0;          // main: the bytes of the copies in checked
    // main: durable copies whose sources' clears wait for that read-back, as records
    // (verify.cpp), and what reads them
    host_spill clears;
    host_spill_reader clears_reader;
    // How far the read-back has come, for the status shown while main waits for it: bytes
    // asked to be read back (main, as batches start and at the run's end) and read back so far
    // (whoever reads). Only ever grow.
    std::atomic<std::uint64_t> read_back_asked{0};
    std::atomic<std::uint64_t> read_back_done{0};
    std::uint64_t serial = 0;                 // main: the last copy queued
    host_copy_source last_source;             // main: its source, and what became of it
    copy_state last_outcome = copy_state::dropped;  // once it left the batch and the named
    // The temporary file of the copy under way, for the handler: main publishes it with a
    // signal fence before in_progress_dir.
    volatile sig_atomic_t in_progress_dir = -1;
    char in_progress_temp[HOST_TEMP_SIZE] = {};
};
host_publish_part &publish_state();

// --- What publish/'s files share ---------------------------------------------------------------
// While main waits for a read-back (verify.cpp): from a second on, a status says how far it has
// come, a few times a second; the destructor takes it away.
class host_read_back_shown {
public:
    host_read_back_shown();
    ~host_read_back_shown();
    host_read_back_shown(const host_read_back_shown &) = delete;
    host_read_back_shown &operator=(const host_read_back_shown &) = delete;
    // Shows the status if it is due.
    void update();

private:
    std::uint64_t from_ = 0;         // bytes read back when the wait began
    std::uint32_t began_ms_ = 0;
    std::uint32_t shown_ms_ = 0;
    bool shown_ = false;
};

// Who names a batch: the naming differs only in what a claim taken by another means.
enum class host_namer { main_flow, flush_thread, signal_handler };
// Flushes the first count entries marked live and names those whose flush succeeded:
// flush_error[i] gets the flush's answer, name_error[i] 0 when the copy has its name, else the
// errno that lost it, and for a copy on a filesystem flushed file by file (flush_each)
// sync_error[i] the answer of its directory's flush after the names (0 elsewhere). Entries not
// live are left alone. Async-signal-safe; the flush thread's too (it reads nothing but the
// entries and live).
void host_flush_and_name(host_namer who, int count, const bool live[], int flush_error[],
                         int name_error[], int sync_error[]);
// One flush per filesystem: of the n descriptors (fd[i] < 0: none), the first of each device
// is flushed (syncfs); error[i] gets that flush's answer (0 or errno) for every i of that device
// with a descriptor. A flush counts only if the filesystem still takes a change after it, tried
// in dir[i] (a directory on that device, a bare path handle will do): an error that aborts
// ext4's journal lets syncfs succeed on a transaction it threw away, and a filesystem an error
// made read-only answers syncfs with success and writes nothing. Async-signal-safe.
void host_flush_filesystems(int n, const dev_t device[], const int fd[], const int dir[],
                            int error[]);
// True where a filesystem of type fs_type (statfs f_type; 0: not known) may not put on the
// medium what syncfs is asked to: FUSE and network filesystems. Their copies are flushed one by
// one.
bool host_flushes_each(long fs_type);
// Closes a pending copy's descriptors; its temporary name goes too where remove_temp.
// Async-signal-safe.
void host_release_copy(host_pending_copy &c, bool remove_temp);
// Takes in what a naming of the first count entries did (flush_error, name_error, sync_error as
// host_flush_and_name gives them), reports what was lost, and moves the entries behind them to the
// front. The number lost.
int host_take_in_named(int count, const int flush_error[], const int name_error[],
                       const int sync_error[]);
// What flushing and naming every copy waiting now answered, entry by entry.
struct host_naming_round {
    int count = 0;
    bool live[HOST_PENDING_MAX];
    int flush_error[HOST_PENDING_MAX];
    int name_error[HOST_PENDING_MAX];
    int sync_error[HOST_PENDING_MAX];
};
// Flushes and names, by who, every entry of the batch still waiting (none in flight: the main
// flow settles those first; the handler lets the flush thread finish its claims). Async-signal-
// safe.
void host_name_waiting(host_namer who, host_naming_round &round);
// Waits for the batch in flight (publish/flusher.cpp) and takes it in. The number lost.
int host_finish_in_flight();
// Starts the flush and naming of every entry there is now on the flush thread.
void host_start_flush();
// The copies named on device since its last good flush: durable once a flush of it succeeds
// (their archive clears due), reported as lost when one fails.
void host_settle_unflushed(dev_t device, bool flushed, int err);
// A named copy's record ends: durable (its clear due) or lost (reported, its clear dropped).
void host_settle_named(host_named_copy &n, bool flushed, int err);
// The cause a copy is lost with when it did not read back as written (never an errno).
constexpr int HOST_NOT_AS_WRITTEN = -1;
// How a new copy's file is opened: for reading too when it will be read back. Any thread.
int host_new_copy_access();
// Drops the flushed copy c's cached pages and asks its first part of the medium again, without
// waiting: called for a whole batch before host_reads_back reads any of it. Async-signal-safe.
void host_ask_back(const host_pending_copy &c);
// The cause a copy is dropped with when its read-back was given up (the interrupt key): never
// named, never reported, its line never shown.
constexpr int HOST_NOT_READ_BACK = -2;
// 0 when the complete copy c (host_ask_back was called for it) reads back from its medium as
// its digest says it was written (a copy not checked passes), else HOST_NOT_AS_WRITTEN, or
// HOST_NOT_READ_BACK once the interrupt key is pressed. who picks the buffer. Main flow or the
// flush thread; shown (the main flow's alone) is updated as it reads.
class host_read_back_shown;
int host_reads_back(const host_pending_copy &c, host_namer who,
                    host_read_back_shown *shown = nullptr);
// The named copy c (in host_dir) is read back once more at the run's end.
void host_keep_checked(const host_pending_copy &c, const std::string &host_dir);
// The archive clear of n's source waits for the read-back at the run's end, out of memory.
void host_keep_clear(const host_named_copy &n);
// The next of those, from the first, into n; false after the last. Then they are forgotten.
bool host_next_kept_clear(host_named_copy &n);
// Reports a copy lost (counted for dos_lost_copies).
void host_report_lost(std::uint64_t serial, const std::string &dos_path, int err);
// Notes the filesystem of a directory written into, for the final flush.
void host_note_written(int dir_fd, const struct stat &dir_st);
// Registers (dir_fd >= 0) or clears (-1) the temporary file of the copy in progress for the
// handler; dir_fd stays owned by the caller.
void host_note_in_progress(int dir_fd, const char *temp);
// Makes the new copy's file in dir_fd: unnamed where the filesystem allows it, else under a
// temporary name it puts in temp (known to the handler before it exists), held and marked as
// ours (marked: the mark was kept). -1 with errno.
int host_door_open_new_copy(int dir_fd, std::string &temp, bool &marked);
// The temporary name of a copy not yet complete goes (no cache knows it).
void host_door_remove_temp(int dir_fd, const std::string &temp);
// Removes the older copy t that a new copy replaces, to free its room.
int host_door_remove_older(const host_target &t, int dir_fd);
// A complete copy, open as fd, joins the batch: c is its record (its target directory owned by
// the batch now). Counted as copied from now on.
void host_queue_copy(int fd, host_new_copy &c, std::uint64_t bytes, const struct stat *stamped);
// Drops the pending copy that t names (as host_pending_lookup finds it), if there is one.
void host_drop_pending_named(const host_target &t);
// True when a pending copy still leaves an older one holding its room.
bool host_batch_holds_room();
// The handler's move of a pending copy's state: a plain compare, abort on a move not allowed.
void host_copy_move_on_signal(copy_state &state, copy_state next);
