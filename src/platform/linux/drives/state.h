// The drives part's own state (its files alone include this).
#pragma once

#include "drives/drives.h"

struct host_drive {
    bool present = false;
    std::string root;                 // real host path, no trailing '/' ("/" itself)
    int root_fd = -1;                 // O_PATH handle of root, for the run
    std::string cur_dos = "\\";       // DOS form of the current directory, without the drive
    std::string cur_host;             // real host directory of cur_dos
    bool warned_times = false;        // said once that the filesystem drops file times
    std::string last_target_dir;      // real directory of the last copy made here
};

// Owner: the main thread, every field. No thread of ours and no signal handler reads it.
struct host_drives_part {
    host_drive drives[HOST_DRIVES + 1];  // index 1 = A; 0 unused
    int current_drive = 0;
    mode_t umask = 022;               // the process's, read once
};
host_drives_part &drives_state();

// The record of a drive in the table, or nullptr for one out of range or not in the table.
inline host_drive *host_drive_record(host_drives_part &part, int drive)
{
    if (!host_drive_in_range(drive) || !part.drives[drive].present)
        return nullptr;
    return &part.drives[drive];
}
