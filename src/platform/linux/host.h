// What every part of the Linux host shares. Nothing above src/platform/ includes this.
//
// The host is cut into parts, one folder each; a part's own header says what the other parts
// may use, and its state (a struct of its own, in the folder's state.h) is touched by its own
// files alone:
//   drives/    the drive table and current directories, the mount table, volume labels, free
//              space, the command line's hints
//   lookup/    DOS paths resolved through directory handles, 8.3 names, listings, searches, file
//              status, the memos with the doors every change passes, the status read ahead
//   attrib/    attribute words and the stores that keep them
//   files/     the file services: open, read, write, close, delete; the copy buffer
//   publish/   new copies from first byte to name: the batch, its flush and naming, unnamed
//              files made ahead, writeback
//   terminal/  console, keyboard, the interrupt key and the terminating signals
//   threads/   the one way to run a thread of ours
// main.cpp is the process's entry; host.cpp holds what is below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <time.h>

#include "dos_names.h"
#include "dos_services.h"

// The DOS error code for a host errno, for a service that passes the host's reason on. A service
// that answers a fixed code whatever the errno, as DOS does (a path it cannot follow is not
// found), says so where it answers.
int host_dos_error(int err);
// The reason dos_failure_reason gives. A service that begins something (dos_failure_reason)
// calls host_reason_begin first, which forgets the reason and clears errno; a failure notes
// the host's errno (0 notes nothing) or words of its own (static text), unless one was noted
// since the beginning.
void host_reason_begin();
void host_note_reason(int err);
void host_note_reason(const char *text);
// A host path or name as a message may show it: control bytes as \xHH.
std::string host_printable(std::string_view text);
// Equal times, to the nanosecond.
inline bool host_same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
// The same entry (device, inode) with the same modification and change times: nothing written
// to it and no attribute or mode changed between the two status reads.
inline bool host_same_state(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && host_same_time(a.st_mtim, b.st_mtim) &&
           host_same_time(a.st_ctim, b.st_ctim);
}
// "/proc/self/fd/N", or "/proc/self/fd/N/name": the path that reaches an open descriptor (and
// an entry of the directory it holds) with no name above it looked up. false when it does not
// fit. Async-signal-safe.
constexpr std::size_t HOST_FD_PATH_SIZE = 320;
bool host_fd_path(char out[HOST_FD_PATH_SIZE], int fd, const char *name = nullptr);
// Writes the decimal digits of v at p; the end of them. Async-signal-safe.
char *host_put_number(char *p, unsigned long v);
// Tests only: closes every handle and puts the host back as at start (drives excepted).
void host_reset_for_tests();

// --- Descriptors --------------------------------------------------------------------------------
// A descriptor owned for a scope.
struct host_fd {
    int fd = -1;
    explicit host_fd(int f) : fd(f) {}
    ~host_fd();
    host_fd(const host_fd &) = delete;
    host_fd &operator=(const host_fd &) = delete;
};

