// The MS-DOS services TVX relies on: the one door between the DOS logic and a host.
//
// Every path is a DOS path: optional drive designator, '\' or '/' between names, names compared
// without regard to case. Results follow DOS: 0 for success, non-zero or -1 for failure, 16-bit
// counts with 0xFFFF as the failure value. Two implementations exist: the Linux host
// (src/platform/linux/) and the simulated machine of the tests (tests/sim/).
#pragma once

#include <cstddef>
#include <cstdint>

// The two path rules the DOS logic shares with every implementation. ASCII upper case is the
// only case DOS folds; other bytes are unchanged.
inline char dos_upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// '\' and '/' both separate names in a DOS path.
inline bool dos_is_separator(char c)
{
    return c == '\\' || c == '/';
}

// Attribute bits (low byte of the attribute word).
enum : std::uint16_t {
    ATTR_READ_ONLY = 0x01,
    ATTR_HIDDEN = 0x02,
    ATTR_SYSTEM = 0x04,
    ATTR_VOLUME = 0x08,
    ATTR_DIRECTORY = 0x10,
    ATTR_ARCHIVE = 0x20,
};

// Buffer sizes, terminator included: paths, and current-directory strings.
constexpr std::size_t DOS_PATH_SIZE = 144;
constexpr std::size_t DOS_CURDIR_SIZE = 80;
// Longest command-line argument DOS can pass (its command tail holds 127 bytes).
constexpr std::size_t DOS_ARG_MAX = 127;

// 8 + '.' + 3 + NUL.
constexpr std::size_t DOS_NAME_SIZE = 13;

// Result of a directory search. The search state itself is kept by the implementation, keyed by
// the record's address: searches with separate records nest freely, a new search on a record
// releases the state of the one before, and a search that runs out releases its own.
struct find_record {
    std::uint8_t attrib;
    std::uint16_t time;  // DOS time word: hours << 11 | minutes << 5 | seconds / 2
    std::uint16_t date;  // DOS date word: (year - 1980) << 9 | month << 5 | day
    std::uint32_t size;
    char name[DOS_NAME_SIZE];
};

// DOS error codes: the non-zero results of the services, named once for every implementation.
enum : int {
    DOS_ERR_FILE_NOT_FOUND = 2,
    DOS_ERR_PATH_NOT_FOUND = 3,
    DOS_ERR_TOO_MANY_OPEN = 4,
    DOS_ERR_ACCESS_DENIED = 5,
    DOS_ERR_INVALID_HANDLE = 6,
    DOS_ERR_NO_MEMORY = 8,
    DOS_ERR_INVALID_DRIVE = 15,
    DOS_ERR_NO_MORE_FILES = 18,
    DOS_ERR_WRITE_FAULT = 29,
    DOS_ERR_READ_FAULT = 30,
    DOS_ERR_GENERAL_FAILURE = 31,
    DOS_ERR_FILE_EXISTS = 80,
};

// Failure value of a 16-bit read or write count.
constexpr std::uint16_t DOS_IO_FAILED = 0xFFFF;

// Console streams.
enum : int { DOS_STDOUT = 1, DOS_STDERR = 2 };

// --- Search first / next (4Eh / 4Fh) -----------------------------------------------------------
// An entry with the hidden, system or directory bit comes back only when mask has that bit;
// read-only and archive never exclude. Mask 0x08 returns the volume label of the drive alone.
// 0 = found (record filled), non-zero = none, or no more.
int dos_find_first(const char *pattern, std::uint16_t mask, find_record *rec);
int dos_find_next(find_record *rec);

// --- Attributes (43h) ------------------------------------------------------------------------
// 0 and the word, or non-zero with *attrib untouched. A root (A:\) and a directory written with a
// trailing backslash read as directories.
int dos_get_attributes(const char *path, std::uint16_t *attrib);
int dos_set_attributes(const char *path, std::uint16_t attrib);
// True when the attribute query succeeds.
bool dos_exists(const char *path);

// --- File status -----------------------------------------------------------------------------
// Size (saturating at 4,294,967,295) and a time value made of the date and time words alone
// (date << 16 | time): equal stamps give equal values, a later stamp a larger one. Hidden and
// system files and directories are found. 0 or non-zero.
int dos_file_status(const char *path, std::uint32_t *size, std::uint32_t *time_value);
// Whether source was changed after target's time, told at the finest precision both keep
// (in universal time, so a clock turned back an hour hides nothing): DOS_NEWER or DOS_NOT_NEWER;
// DOS_NEWER_BY_STAMP where only the DOS stamps can tell (a medium that keeps nothing finer,
// either file unknown), and the caller compares the time values of dos_file_status.
enum : int { DOS_NOT_NEWER = 0, DOS_NEWER = 1, DOS_NEWER_BY_STAMP = -1 };
int dos_source_newer(const char *source, const char *target);
// On: the run only decides and reports (/L). The host then writes nothing another program could
// see, not even to learn what a target keeps. Off at start; set before the first decision.
void dos_set_list_only(bool on);

// --- The copy's own name (no DOS counterpart) ------------------------------------------------
// Says that target is where source's copy goes. Until the next call, target names the entry the
// host keeps that source's copy under, and nothing else its directory shows by that DOS name: the
// source's own host name where the target's filesystem can hold it, else the DOS name itself.
// An older copy that an earlier version kept under the DOS name takes the source's own name
// first (under list only it stands in for the copy, renamed by no one). The number of the copy:
// 0 where target is found by its DOS name as always, else a positive number of the copy's name
// (as its filesystem compares names): the same target path with another number is another copy.
int dos_copy_source(const char *target, const char *source);

// --- Handle date and time (57h) --------------------------------------------------------------
int dos_get_file_time(int handle, std::uint16_t *date, std::uint16_t *time);
int dos_set_file_time(int handle, std::uint16_t date, std::uint16_t time);

// --- Free space (36h) ------------------------------------------------------------------------
// drive: 0 = default, 1 = A. Non-zero and nothing filled for a bad drive.
int dos_get_free_space(int drive, std::uint16_t *avail_clusters, std::uint16_t *total_clusters,
                       std::uint16_t *sectors_per_cluster, std::uint16_t *bytes_per_sector);

// --- Current drive and directory (19h, 47h, 3Bh) ---------------------------------------------
// Current drive, 1 for A.
int dos_get_current_drive();
// Full path of drive's current directory with its letter (C:\WORK, a root as C:\) into buf;
// drive 0 = default. Non-zero when the drive is bad or the path does not fit in size bytes.
int dos_get_current_dir(int drive, char *buf, std::size_t size);
// Absolute, relative, "..", "\"; a path with a drive changes that drive's directory, not the
// current drive. 0 or non-zero.
int dos_change_dir(const char *path);

// --- Files (3Dh, 3Ch, 3Fh, 40h, 3Eh, 41h) ----------------------------------------------------
// Handles are >= 0; -1 on failure. All binary. Opening a read-only file for writing fails.
int dos_open_read(const char *path);
int dos_open_write_truncate(const char *path);
// Creates (or cuts) an ordinary file with no attributes, for writing.
int dos_create(const char *path);
// 16-bit counts; DOS_IO_FAILED on failure. A write may be short.
std::uint16_t dos_read(int handle, void *buf, std::uint16_t count);
std::uint16_t dos_write(int handle, const void *buf, std::uint16_t count);
int dos_close(int handle);
int dos_delete(const char *path);

// --- Copy between handles (no DOS counterpart) -----------------------------------------------
// Moves up to count bytes from handle from to handle to, each at its own position, as a dos_read
// of count bytes and a dos_write of what it gave would, with the same checks (the interrupt key,
// a source changed while read, a full disk): *got the bytes read (0 at the source's end; fewer
// than count is no error), *put those written (fewer than *got: a short write). The host may
// move them without the program seeing them. DOS_COPY_READ_FAILED: the read failed;
// DOS_COPY_REFUSED: nothing was done, and the two handles are to be read and written instead
// (the host cannot copy between them, or not now).
enum : int { DOS_COPY_MOVED = 0, DOS_COPY_READ_FAILED = 1, DOS_COPY_REFUSED = 2 };
int dos_copy_between(int from, int to, std::uint32_t count, std::uint32_t *got,
                     std::uint32_t *put);

// --- Verify flag (2Eh) -----------------------------------------------------------------------
// On: every copy is read back from its medium once written through, before it takes its name,
// and all of them once more at the disk reset that ends the run; one that reads otherwise is
// lost (reported, and counted by dos_lost_copies). Off at start; set before the first copy.
void dos_set_verify(bool on);
// Ends standard output's line for the copy that copy_file has just made: with `done`, or with
// `failed` where that copy was lost instead. Under verify a copy's fate is known only after the
// run's last read-back: from dos_set_verify(true) on, all console output waits for the disk
// reset (or the exit) and then goes out in order, each copy's line with its true end.
void dos_end_copy_line(const char *done, const char *failed);

// --- Disk reset (0Dh) ------------------------------------------------------------------------
// Writes every file written so far through to its medium. 0 or non-zero.
int dos_disk_reset();
// How many copies, counted as made when their copy_file returned, the host has lost since the
// last call (their flush or naming failed; each was reported on the error stream).
std::uint32_t dos_lost_copies();

// --- Memory (run-time heap) ------------------------------------------------------------------
// Largest block allocatable now: always below 65,535, even where more is free.
std::uint16_t dos_largest_block();
void *dos_alloc(std::uint16_t size);
void dos_free(void *block);

// --- Console (40h, 0Bh, 08h) -----------------------------------------------------------------
// printf-style output to DOS_STDOUT or DOS_STDERR.
void dos_printf(int stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Writes len bytes to a stream; the one primitive behind dos_printf.
void dos_console_write(int stream, const char *text, std::size_t len);
// Shows text after what standard output has written on its line, in place of the text shown
// there before; an empty text takes it away. Only on a terminal, cut to what fits on the line:
// nothing of it reaches a pipe or a file. Any later output takes it away first, so the screen
// ends as the output alone.
void dos_show_status(const char *text);
// Columns a status may take now after what standard output has written on its line: 0 where
// none would show (not a terminal, no room left on the line).
std::size_t dos_status_room();
// 1 when a keystroke is waiting, 0 otherwise; never blocks.
int dos_key_waiting();
// Waits for one keystroke and returns it (0..255) without echo; -1 when no key can ever come
// (the input is closed).
int dos_read_key();

// --- Clock (no DOS counterpart) --------------------------------------------------------------
// Milliseconds of a clock that only goes forward. It wraps after 49 days: compare differences.
std::uint32_t dos_clock_ms();

// --- Interrupt key (vector 23h) --------------------------------------------------------------
// Installs the routine run once Ctrl-C or Ctrl-Break was pressed, at the next service that checks
// for the key (console output, keyboard read, file read and write); the key is ignored from then.
void dos_set_interrupt_routine(void (*routine)());

// --- Process end (4Ch) -----------------------------------------------------------------------
// Ends the process with code, output flushed.
[[noreturn]] void dos_exit(int code);

// --- Reason of a failure (no DOS counterpart) ------------------------------------------------
// The host's own words for why a call failed ("Permission denied", "No space left on device"),
// or nullptr where it has none; each reason is given once. A call that opens or creates a file,
// sets attributes, changes directory or searches forgets the reason before it starts; the
// first failure after that is the one kept, so that the stamp and closes that follow a failed
// write do not hide why it failed. Queries (attributes, status, existence) note none.
const char *dos_failure_reason();

// --- Hints about the host (no DOS counterpart) -----------------------------------------------
// For warnings only: the DOS logic never acts on these answers.
// What an argument written as a host path (case as typed) names: HOST_PATH_NONE when nothing
// exists there; HOST_PATH_ON_DRIVE with its DOS form (drive, '/' between the DOS names) in
// dos_form when it lies inside a drive and that form fits in size bytes; HOST_PATH_OFF_DRIVES
// when it exists but lies on no drive (or its form does not fit).
enum : int { HOST_PATH_NONE = 0, HOST_PATH_ON_DRIVE = 1, HOST_PATH_OFF_DRIVES = 2 };
int dos_host_path_form(const char *arg, char *dos_form, std::size_t size);
// True when drive (1 = A) is one of the machine's drives.
bool dos_drive_valid(int drive);
