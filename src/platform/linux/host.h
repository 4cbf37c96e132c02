// What the pieces of the Linux host implementation share among themselves. Nothing above
// src/platform/ includes this.
#pragma once

#include <cstdint>
#include <string>

#include <sys/stat.h>

// --- Drives (host_drives.cpp) ----------------------------------------------------------------
// Reads TVX_DRIVES and the working directory; on a bad table prints the message on stderr and
// ends the process with code 1. Called once by the process's main before anything else.
void host_start();
// Real host path of a drive's root (no trailing '/', "/" itself for the host root), or nullptr
// for a drive that is not in the table. drive: 1 = A.
const std::string *host_drive_root(int drive);

// --- Paths (host_paths.cpp) ------------------------------------------------------------------
// A DOS path resolved to the host. Resolution never leaves the drive's root.
struct host_target {
    int drive = 0;                  // 1 = A
    std::string host;               // host path of the entry (or of where it would be created)
    std::string dos_dir;            // DOS form of the containing directory, e.g. C:\WORK
    std::string dos_name;           // DOS name of the last component ("" for a root)
    bool exists = false;            // the last component names an existing host entry
    bool is_root = false;           // the path names the drive's root
    bool trailing_separator = false;  // written with a closing '\' or '/'
};
// 0 when every directory on the way exists and the path stays inside its drive; the last
// component need not exist (exists tells). Non-zero for a bad drive, a missing directory on the
// way, ".." above a root, or a path that does not fit DOS limits.
int host_resolve(const char *dos_path, host_target &out);

// --- Directory cache (host_dircache.cpp) ----------------------------------------------------
// The program's own creates and deletes keep the cache true; changes by others are noticed
// through the directory's modification time.
void host_note_created(const std::string &host_dir, const std::string &host_name);
void host_note_removed(const std::string &host_dir, const std::string &host_name);

// --- Attributes (host_attrib.cpp) ------------------------------------------------------------
// The DOS attribute word of a host entry, given its lstat/stat result.
std::uint16_t host_attributes_of(const std::string &host_path, const struct stat &st);

// --- Interrupts and signals (host_signals.cpp) ----------------------------------------------
// Runs the installed interrupt routine if the key was pressed since the last check, and carries
// out a pending SIGTERM or SIGHUP. Called by console output, keyboard reads, file reads and writes.
void host_check_interrupt();

// --- Files (host_files.cpp) ------------------------------------------------------------------
// Deletes every file opened for writing and not yet closed: the incomplete copies a terminating
// signal must not leave behind. Only async-signal-safe calls.
void host_discard_open_writes();

// --- Keyboard (host_keyboard.cpp) ------------------------------------------------------------
// Gives the terminal back its mode if the keyboard services changed it.
void host_restore_terminal();

// --- Console (host_console.cpp) --------------------------------------------------------------
void host_flush_console();

// --- Labels (host_labels.cpp) ----------------------------------------------------------------
// Name of the label file kept in a drive's root; never listed, never copied.
constexpr const char *HOST_LABEL_FILE = ".windows-label";
// The volume label of a drive (at most 11 characters); false when it has none.
bool host_volume_label(int drive, std::string &label);
