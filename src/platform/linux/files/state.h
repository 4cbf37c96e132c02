// The file services' own state (their files alone include this).
#pragma once

#include <deque>
#include <string>

#include <sys/types.h>

#include "files/files.h"
#include "lookup/lookup.h"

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
};
host_files_part &files_state();
