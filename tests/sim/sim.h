// The simulated DOS machine: an in-memory implementation of every service of dos_services.h,
// with the same name and wildcard rules as the host (dos_names.h), and the knobs a test needs to
// set a machine up, break it at a chosen moment and look at what the program left behind.
//
// One machine per process; sim::reset() gives a fresh one (a test fixture calls it in SetUp).
// Setup calls take DOS paths as the program would ("C:\\DOCS\\A.TXT", '/' works too) and throw
// std::invalid_argument for a setup that makes no sense (a bad name, a missing parent), so a
// broken fixture shows at once instead of as a puzzling result.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dos_names.h"
#include "dos_services.h"

namespace sim {

// Geometry of a drive: its capacity is total_clusters clusters of sectors_per_cluster *
// bytes_per_sector bytes. Every file takes whole clusters; directories take none.
struct disk {
    std::uint16_t total_clusters = 4096;
    std::uint16_t sectors_per_cluster = 1;
    std::uint16_t bytes_per_sector = 512;
};

// The clock that stamps what the program writes, and the default stamp of setup files.
constexpr dos_stamp default_stamp{static_cast<std::uint16_t>((2000 - 1980) << 9 | 1 << 5 | 1),
                                  static_cast<std::uint16_t>(12 << 11)};
dos_stamp stamp(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// --- The machine -----------------------------------------------------------------------------
void reset();  // no drives, no files, nothing captured; the clock at 2024-06-01 10:00:00
void add_drive(char letter, disk geometry = {});
void set_current_drive(char letter);
// Sets the current directory of the path's drive (absolute path with a drive); any length.
void set_current_dir(const std::string &path);
// The drive's label as stored (11 characters at most are shown, as the system keeps them);
// nullopt: the disk has no label.
void set_label(char letter, std::optional<std::string> label);
void set_clock(dos_stamp now);

// Directories and files. Parents must exist; names must be valid 8.3 names (stored upper-case).
void make_dir(const std::string &path, std::uint16_t attrib = 0);
void make_file(const std::string &path, const std::string &contents, dos_stamp when = default_stamp,
               std::uint16_t attrib = ATTR_ARCHIVE);
void remove(const std::string &path);  // a file, behind the program's back (not logged)
// (dos_delete of a file that is still open works, as unlink does on the host: the interrupt
// routine removes the copy in progress before its handle is closed.)
void set_attrib(const std::string &path, std::uint16_t attrib);  // not logged
// A directory that cannot be entered (no permission): its attributes and status read, but no
// change of directory or path leads into it.
// A search in it fails with DOS_ERR_ACCESS_DENIED, as on the host.
void lock_dir(const std::string &path);
// A directory that can be entered but not listed (the host's mode 711): a change of directory
// leads into it and its entries open by name, but a search in it fails with
// DOS_ERR_ACCESS_DENIED.
void unlist_dir(const std::string &path);
// Reads of this file fail once after_bytes bytes have been read through a handle (0: the first
// read fails).
void fail_reads(const std::string &path, std::uint32_t after_bytes = 0);
// Setting a date and time through a handle fails from now on (a medium or server that refuses it).
void fail_stamps();
// The attributes of this entry cannot be changed (a file the user may read but not write).
void fix_attributes(const std::string &path);
// Copies between handles (made as a read and a write) are refused after the next after_copies
// of them (a host that cannot copy between these files, or no more: the disk filled): the
// program reads and writes instead.
void refuse_copies_between(std::uint32_t after_copies = 0);

// Each read of a file takes ms milliseconds of the machine's running clock (dos_clock_ms), which
// stands still otherwise: a slow medium.
void set_read_time(std::uint32_t ms);
// After `reads` reads of files, each takes ms instead: a medium that slows down.
void slow_down_after(std::uint32_t reads, std::uint32_t ms);

// The columns a status may take (dos_status_room): 36 at the start, what an 80-column terminal
// leaves after a report line of 40 columns and three spaces, less its spare columns.
void set_status_room(std::size_t columns);

// Entries are listed in insertion order (as DOS lists a directory), or sorted by name.
enum class order { insertion, sorted };
void set_order(order listing);

// --- Inspection ------------------------------------------------------------------------------
bool exists(const std::string &path);
std::string contents(const std::string &path);  // throws when missing
std::uint16_t attrib(const std::string &path);
dos_stamp stamp_of(const std::string &path);
std::uint32_t free_bytes(char letter);
// Names in a directory, in listing order.
std::vector<std::string> list(const std::string &dir);
// Full path of a drive's current directory, e.g. "C:\\WORK".
std::string current_dir(char letter);
char current_drive();
std::optional<std::string> label_of(char letter);

std::size_t open_handles();  // handles open now
std::size_t live_blocks();   // blocks allocated and not released
std::size_t bad_frees();     // releases of a block that was not allocated
std::size_t disk_resets();
bool verify_on();  // the program set the verify flag
std::size_t live_searches();

// Every change the program made to a file system, in order.
enum class change_kind { created, truncated, written, deleted, attrib_set, stamp_set };
struct change {
    change_kind kind;
    std::string path;  // full DOS path, e.g. "A:\\ARC\\REPORT.DOC"
};
const std::vector<change> &changes();
void clear_changes();

// --- Memory ----------------------------------------------------------------------------------
void set_largest_block(std::uint16_t size);      // what dos_largest_block reports (default 4096)
void set_alloc_limit(std::uint32_t max_size);    // dos_alloc fails above this size
std::size_t alloc_calls();

// --- Keyboard --------------------------------------------------------------------------------
// Keys already typed: waiting now, before any prompt.
void type_ahead(const std::string &keys);
// A press the user makes when the program waits for a key: action runs first (put the right
// disk in), then the keys arrive together; the first answers the read, the rest wait.
void press(const std::string &keys, std::function<void()> action = {});
// A press of the interrupt key while the program waits for a key.
void press_interrupt(std::function<void()> action = {});
// When the script runs out, the input is closed: dos_read_key returns -1.
std::size_t keys_waiting();   // typed and not read yet
std::size_t presses_left();   // presses the program has not waited for yet

// --- Interrupt key ---------------------------------------------------------------------------
// Services that check for the key. The installed routine runs at the check, before the service
// does its work; the key is ignored once it has run.
enum : unsigned {
    CHECK_CONSOLE = 1,     // console output
    CHECK_KEYBOARD = 2,    // waiting-key test and key read
    CHECK_FILE_READ = 4,
    CHECK_FILE_WRITE = 8,
    CHECK_ALL = 15,
};
// The key is pressed just before the nth check (1-based, counted from this call) among kinds.
// A press made before any routine is installed waits for the first check after installation.
void interrupt_at(unsigned nth, unsigned kinds = CHECK_ALL);
std::size_t checks(unsigned kinds = CHECK_ALL);  // checks made since reset

// --- Hooks -----------------------------------------------------------------------------------
// Runs before every service that takes a path (name of the service without "dos_", the path),
// so a test can change the machine between a search and the copy.
void on_path_call(std::function<void(const std::string &service, const std::string &path)> hook);

// --- Host hints ------------------------------------------------------------------------------
// A host path that exists, as the hint service reports it: with the DOS form it has on a drive,
// or nullopt when it lies on no drive. Paths not added exist nowhere. (Drives are valid when
// added with add_drive.)
void add_host_path(const std::string &host_path, std::optional<std::string> dos_form);

// --- Runs ------------------------------------------------------------------------------------
// What dos_exit throws, so a run returns to the test.
struct sim_exit {
    int code;
};

// The stream of a write_record that is a dos_show_status call: its text as given ("" takes the
// status away). Such calls are not merged, and never reach out, err or the transcript.
constexpr int STATUS = 0;

struct write_record {
    int stream;
    std::string text;
};

struct run_result {
    std::string out;         // standard output
    std::string err;         // error stream
    std::string transcript;  // both, in call order
    std::vector<write_record> writes;
    int code = -1;
    std::size_t handles_at_exit = 0;  // left open by the program, closed by the process end
    std::size_t blocks_at_exit = 0;   // left allocated
};

// Console output captured since the last begin_run (or reset).
const std::string &out_text();
const std::string &err_text();
const std::string &transcript();

// A new process: console captured afresh, no interrupt routine. sim_run (sim_run.h) uses these.
void begin_run();
run_result end_run(int code);

}  // namespace sim
