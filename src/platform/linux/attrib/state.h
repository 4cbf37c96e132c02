// The attribute part's own state (its files alone include this).
#pragma once

#include <atomic>
#include <set>
#include <utility>
#include <vector>

#include "attrib/attrib.h"
#include "lookup/lookup.h"

struct host_attrib_part {
    host_target scratch_target;       // what an attribute change resolves, kept for its capacity
    uid_t euid = 0;                   // read once: the program never changes it
    bool euid_known = false;
    std::vector<std::pair<dev_t, long>> fs_kinds;  // each device's filesystem type (f_type)
    std::set<dev_t> pseudo_devices;   // devices of the kernel's pseudo-filesystems
    int pseudo_state = 0;             // 0 not read, 1 read, -1 unreadable
    std::atomic<bool> no_getxattrat{false};  // the kernel has no getxattrat: attributes by path
    std::atomic<int> proc_fds{0};     // /proc/self/fd can be used: 1, cannot: -1, not known: 0
};
host_attrib_part &attrib_state();
