// The simulated machine's state, shared by the pieces of tests/sim/ and nothing else.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim.h"

namespace sim {

struct node {
    std::string name;  // DOS name, upper case; "" for a root
    std::uint16_t attrib = 0;
    dos_stamp stamp = default_stamp;
    std::string data;
    std::vector<std::shared_ptr<node>> children;
    node *parent = nullptr;
    char drive = 0;
    bool attached = true;  // false once deleted (an open handle may still hold it)
    bool locked = false;   // cannot be entered
    bool unlisted = false; // can be entered, but its entries cannot be listed
    std::optional<std::uint32_t> read_fails_after;
    bool attributes_fixed = false;  // its attributes cannot be changed

    bool is_dir() const { return (attrib & ATTR_DIRECTORY) != 0; }
};

struct drive_state {
    char letter = 0;
    std::shared_ptr<node> root;
    node *cwd = nullptr;
    disk geometry;
    std::uint32_t used_clusters = 0;
    std::optional<std::string> label;

    std::uint32_t cluster_bytes() const;
    std::uint32_t free_clusters() const;
};

struct open_file {
    std::shared_ptr<node> file;
    bool writing = false;
    bool written = false;
    std::uint32_t pos = 0;
};

struct search_state {
    std::vector<find_record> entries;
    std::size_t next = 0;
};

struct key_press {
    std::string keys;
    bool interrupt = false;
    std::function<void()> action;
};

struct machine {
    std::map<char, drive_state> drives;
    char current = 0;
    order listing = order::insertion;
    dos_stamp clock{};

    std::map<int, open_file> handles;
    int next_handle = 5;  // 0..4 are the standard devices on DOS
    std::map<const find_record *, search_state> searches;

    std::uint16_t largest_block = 4096;
    std::uint32_t alloc_limit = 65534;
    std::set<void *> blocks;
    std::size_t bad_frees = 0;
    std::size_t alloc_calls = 0;
    std::size_t disk_resets = 0;
    bool verify = false;       // the verify flag the program set
    bool stamps_fail = false;  // setting a handle's date and time fails
    std::optional<std::uint32_t> copies_left;  // copies between handles made before refusals
    std::uint32_t clock_ms = 0;  // the running clock (dos_clock_ms)
    std::uint32_t read_ms = 0;   // what each file read adds to it
    // Why the first call that failed since the last one that begins something failed
    // (dos_failure_reason), in the words a host would use; nullptr: none.
    const char *reason = nullptr;
    std::size_t status_room = 36;  // dos_status_room
    std::uint32_t slow_after = 0;  // reads at read_ms before they take slow_read_ms (0: never)
    std::uint32_t slow_read_ms = 0;
    std::uint32_t reads_timed = 0;

    std::string out;
    std::string err;
    std::string transcript;
    std::vector<write_record> writes;

    std::deque<int> waiting_keys;
    std::deque<key_press> presses;

    void (*interrupt_routine)() = nullptr;
    bool interrupt_pending = false;
    bool interrupt_done = false;
    unsigned interrupt_nth = 0;
    unsigned interrupt_kinds = 0;
    unsigned interrupt_seen = 0;
    std::size_t check_counts[4] = {};

    std::vector<change> changes;
    std::function<void(const std::string &, const std::string &)> path_hook;

    // Host paths the hint service knows, with their DOS form (nullopt: on no drive).
    std::map<std::string, std::optional<std::string>> host_paths;
};

machine &the_machine();

// A DOS path taken apart: its drive, the directory its last component is in, and that last
// component (upper-cased; "" when the path ends in a separator, is a root, or names a drive
// alone). "." and ".." as the last component are resolved into dir.
struct parsed_path {
    drive_state *drive = nullptr;
    node *dir = nullptr;
    std::string name;
    bool bare = false;      // nothing after the drive designator (or nothing at all)
    bool names_dir = false; // ends in a separator, is a root, or ends in "." or ".."
};
// false for a bad drive, a missing or non-directory component on the way, ".." above a root,
// an empty component in the middle.
bool parse_path(const char *path, parsed_path &out);
// The entry a parsed path names, or nullptr.
node *entry_of(const parsed_path &p);
node *child_named(node *dir, const std::string &name);
std::string full_path(const node *n);
std::string upper(std::string text);
drive_state *drive_of(char letter);

// Keeps the drive's cluster count in step with a file's new size.
void resize(node *file, std::size_t size);
void detach(node *file);
void log_change(change_kind kind, const node *n);
void call_hook(const char *service, const char *path);

// Counts a service that checks for the interrupt key and runs the routine when the key is down.
void check_interrupt(unsigned kind);

}  // namespace sim
