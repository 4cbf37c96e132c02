// The lookup part's own state (its files alone include this).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include <pthread.h>

#include "lookup/lookup.h"
#include "threads/threads.h"

// The "." and ".." a search of a directory below a root still has to give, in this order.
enum class host_dots { both, dotdot, none };

// One search under way (search.cpp).
struct host_search {
    std::shared_ptr<const host_listing> listing;  // its own reference: never changes under it
    std::size_t next = 0;             // the entry of listing to look at next
    int drive = 0;
    char fields[11];                  // the pattern in field form
    std::uint16_t mask = 0;
    host_dots dots = host_dots::none;
    std::string dir;                  // host directory searched
    std::string parent;               // host directory of its DOS parent (for "..")
    std::string path;                 // scratch: kept for its capacity
    char last[DOS_NAME_SIZE] = {};    // the DOS name it gave last
    std::uint64_t listing_checked = 0;  // search_calls when the directory was last found as
                                        // listed (for what other searches saw of its files)
    bool listing_changed = false;     // found otherwise since: nothing seen is taken
    host_ahead_stream ahead;          // its own next entries
    std::string follow_dir;           // where lookups of its names follow it ("" none yet)
    host_ahead_stream follow;         // its next names in follow_dir
};

// One listing of the directory cache (listings.cpp).
struct host_cache_slot {
    std::shared_ptr<host_listing> listing;
    std::uint64_t last_use = 0;       // listing_clock when last used: the least recent goes
};

// Owner: the main thread, every field but those of the read ahead that say otherwise. The
// readers see nothing else of it.
struct host_lookup_part {
    // Directory handles (dir_handles.cpp): real host path -> O_PATH handle
    std::unordered_map<std::string, int> dir_handles;

    // Directory cache (listings.cpp): listings kept at once; a walk needs about two per level it
    // is in, a copy one more.
    static constexpr std::size_t LISTINGS = 16;
    std::vector<host_cache_slot> listings;
    std::uint64_t listing_clock = 0;

    // Searches (search.cpp), keyed by the record's address
    std::unordered_map<const find_record *, host_search> searches;

    // Read ahead (readahead.cpp): the reader threads and the windows waiting for them. What is
    // not marked is the main thread's.
    static constexpr int AHEAD_READERS = 3;  // more gain nothing: results are taken one by one
    host_lock ahead_lock;             // guards what is marked ahead_lock (main, readers)
    pthread_cond_t ahead_waiting = PTHREAD_COND_INITIALIZER;  // ahead_lock: a window is queued
    std::deque<std::shared_ptr<host_ahead_window>> ahead_queue;  // ahead_lock
    int ahead_idle = 0;               // ahead_lock: readers waiting for a window
    host_worker ahead_readers[AHEAD_READERS] = {{"tvx-read"}, {"tvx-read"}, {"tvx-read"}};
    int ahead_running = 0;            // of them started here
    bool ahead_tried = false;         // started (or found none can be) in this process
    std::atomic<int> ahead_windows{0};  // windows alive, a descriptor each: main, and whichever
                                        // thread lets a window go last
    std::uint64_t change_epoch = 1;   // moved on by every change the program makes
    std::uint64_t search_calls = 0;   // find first and find next calls so far
    host_search *last_search = nullptr;  // the search that gave the last entry
    std::string follow_dir;           // where lookups followed a search last
    int follow_mask = -1;             // and the attribute mask of that search
    std::string ahead_names, ahead_dos_names;  // scratch: kept for their capacity

    // Memos (memo.cpp)
    struct lookup_memo {
        std::string host_dir;
        char dos[DOS_NAME_SIZE];
        int error;                    // host_find_entry's answer: 0 found, else its errno
        std::string host_name;        // when found
        struct stat lst;              // when found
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
        int answer;                   // the attributes' own result of the read, as an int
        std::uint64_t epoch;          // valid while it is dosattrib_epoch
    };
    struct dir_status_memo {
        std::string host_dir;
        struct stat st;
    };
    dir_status_memo dir_status;       // one directory's status in this decision
    bool dir_status_known = false;
    // A walk reads each directory's files twice (the copy pass, then the search for
    // subdirectories), so one directory's worth of slots is enough; a slot is overwritten by
    // whichever inode hashes there next.
    static constexpr std::size_t DOSATTRIB_MEMOS = 4096;
    std::vector<dosattrib_memo> dosattribs;
    // Forgetting every slot moves the epoch on: a change costs no pass over the slots.
    std::uint64_t dosattrib_epoch = 1;

    // Currency (currency.cpp): the step of the times each target filesystem keeps, by device,
    // found once per run; and whether the run only lists (nothing visible may be written)
    std::vector<std::pair<dev_t, std::int64_t>> kept_steps;
    bool list_only = false;

    // The copy's own name (copy_names.cpp): the target the DOS logic bound last to its source.
    struct copy_binding {
        bool active = false;
        int drive = 0;
        std::string host_dir;         // the target's directory, as resolutions give it
        std::string dos_name;         // the target's DOS name
        bool by_dos = false;          // no name of its own can be told apart: found by DOS name
        std::string name;             // the copy's host name
        std::string older;            // an older copy under the DOS name, standing in for the copy
                                      // until it takes the name (not in a run that changes nothing)
        std::string recalled;         // scratch: the name a remembered lookup gives
        bool folds = false;           // names in host_dir fold case (or may: FUSE)
        std::string typed_dir;        // the directory whose filesystem type is fs_type
        long fs_type = 0;
    };
    copy_binding binding;
    host_target copy_target;          // scratch: the bound target's directory

    // Paths (paths.cpp) and searches: scratch kept for its capacity
    std::string scratch_name;         // a directory's host name on the way
    std::string scratch_real;         // where a link on the way leads
    host_target search_dir;           // the directory a search starts in
};
host_lookup_part &lookup_state();
