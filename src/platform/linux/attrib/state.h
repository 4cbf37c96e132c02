// The attribute part's own state (its files alone include this).
#pragma once

#include <atomic>
#include <set>
#include <utility>
#include <vector>

#include "attrib/attrib.h"

// The mount table's pseudo-filesystems: not read yet, read, or unreadable.
enum class pseudo_table { unread, read, unreadable };
// Whether /proc/self/fd can be walked: not known yet, yes, no.
enum class proc_fds_state { unknown, usable, unusable };
// Main thread only, except the two atomics, which the readers ahead use too.
struct host_attrib_part {
    uid_t euid = 0;                   // read once: the program never changes it
    bool euid_known = false;
    std::vector<std::pair<dev_t, long>> fs_kinds;  // each device's filesystem type (f_type)
    std::vector<dev_t> no_user_xattrs;  // devices whose filesystem answered it keeps none
    std::set<dev_t> pseudo_devices;   // devices of the kernel's pseudo-filesystems
    pseudo_table pseudo_state = pseudo_table::unread;
    std::atomic<bool> no_getxattrat{false};  // any thread: the kernel has no getxattrat
    std::atomic<proc_fds_state> proc_fds{proc_fds_state::unknown};  // any thread (idempotent)

    // Stored attribute values, remembered per inode (attrib/memo.cpp); main thread only
    struct dosattrib_memo {
        dev_t device;
        ino_t inode;
        struct timespec ctime;
        std::uint32_t word;
        int answer;                   // the store's answer (stored) of the read, as an int
        std::uint64_t epoch;          // valid while it is dosattrib_epoch
    };
    // A walk reads each directory's files twice (the copy pass, then the search for
    // subdirectories), so one directory's worth of slots is enough; a slot is overwritten by
    // whichever inode hashes there next.
    static constexpr std::size_t DOSATTRIB_MEMOS = 4096;
    std::vector<dosattrib_memo> dosattribs;
    // Forgetting every slot moves the epoch on: a change costs no pass over the slots.
    std::uint64_t dosattrib_epoch = 1;
};
host_attrib_part &attrib_state();
