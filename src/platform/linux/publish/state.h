// The publication part's own state (its files alone include this).
#pragma once

#include <atomic>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pthread.h>
#include <signal.h>

#include "publish/publish.h"
#include "threads/threads.h"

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
    char temp[HOST_TEMP_SIZE] = {};               // temporary name, "" for an unnamed file
    char dos_path[DOS_PATH_SIZE] = {};  // for messages
    char dos_name[DOS_NAME_SIZE] = {};  // the name the program looks it up by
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
    std::string pending_dir[PENDING_MAX];     // host directory of each (not for the handler)
    std::uint64_t pending_bytes = 0;
    struct timespec batch_start {};
    std::unordered_map<std::string, int> pending_by_name;  // host_dir '\0' DOS name -> index
    std::string pending_key;                  // scratch: a key looked up, kept for its capacity
    std::vector<std::pair<dev_t, int>> written;            // filesystems written: a handle each
    std::atomic<unsigned> temp_serial = 0;    // the flush thread takes temporary names too
    std::atomic<bool> no_empty_path_link = false;  // linkat(AT_EMPTY_PATH) refused: through /proc
    std::uint32_t lost_copies = 0;            // counted as copied, then lost; not yet told
    host_ready_state ready;                   // unnamed files made ahead (ready.cpp)
    host_writeback_state writeback;           // big copies' writeback (writeback.cpp)
    std::vector<std::pair<dev_t, std::string>> unflushed;  // named since their disk's last flush
    volatile sig_atomic_t in_progress_dir = -1;  // temporary file of the copy under way
    char in_progress_temp[HOST_TEMP_SIZE] = {};
};
host_publish_part &publish_state();
