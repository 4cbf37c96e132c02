// The file services' own state (their files alone include this). Main thread only.
#pragma once

#include <deque>
#include <string>

#include <sys/types.h>

#include "files/files.h"
#include "lookup/lookup.h"
#include "publish/publish.h"

enum class host_handle_kind { none, read, write };
struct host_handle {
    int fd = -1;                      // the descriptor it describes
    host_handle_kind kind = host_handle_kind::none;
    // read: the source as the decision saw it, or as it was when opened (a copy of ours, or
    // when its copy began again)
    struct stat opened {};
    int restarts = 0;                 // read: copies begun again because the source changed
    off_t read_to = 0;                // read: bytes read so far
    bool at_end = false;              // read: the last read came short at the size when opened
    bool past_size = false;           // read: more was read than that size, and the handle's
                                      // status then showed a regular file
    int early_ends = 0;               // read: ends before that size since the last bytes
    // write: the new copy
    host_new_copy copy;               // publish/'s record of it: moved by publish/ alone
    bool out_of_room = false;         // a write ran out of room; every later one fails
    bool unfinished = false;          // a write or a read failed while it was open
    bool too_big = false;             // the source cannot be held by the target's filesystem
    struct stat stamped {};           // its status read back after its stamp was set
    bool stamp_read = false;          // and stamped holds it
    off_t written = 0;                // bytes put so far
    off_t handed_over = 0;            // bytes whose writeback has been started
};

struct host_files_part {
    host_target scratch_target;       // what the file services resolve, kept for its capacity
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
    struct {
        std::string host_dir;          // "" none yet
        dev_t device = 0;
        std::int64_t step = 1;         // the coarsest step its read-backs proved (ns)
    } exact;                           // a target directory whose copies keep their stamps and
                                       // modes as set, as one read back there showed
};
host_files_part &files_state();
