// Records that pile up for the whole run (under read-back: the output held until the copies'
// fates are known, the copies to read back at the end) kept in an unnamed file instead of in
// memory, so that the run's memory does not grow with its copies. Appended through a fixed
// buffer, read back in order through another; where no file can be had, or a write to it
// fails, the rest stays in memory, as before. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct host_spill {
    int fd = -1;                // the unnamed file: made at the first buffer that fills
    bool in_memory = false;     // no file could be had, or writing it failed: tail grows
    std::uint64_t in_file = 0;  // bytes written to the file
    std::vector<char> tail;     // the bytes after them, not yet written
};

// The buffer set aside now, so that holding a record later needs no memory of its own.
void host_spill_begin(host_spill &s);
void host_spill_add(host_spill &s, const void *bytes, std::size_t n);
bool host_spill_empty(const host_spill &s);
// Everything goes: the file is closed, the memory given back.
void host_spill_clear(host_spill &s);

// Reads a spill from its start, in the order it was written. Its buffer is set aside by
// host_spill_reader_begin, so that reading (at the end of a run short of memory) needs none.
struct host_spill_reader {
    std::uint64_t at = 0;       // where the next byte is, counting the file, then the tail
    std::vector<char> buffer;
    std::size_t used = 0;       // bytes of buffer consumed
    std::size_t filled = 0;     // bytes of buffer holding data
};
void host_spill_reader_begin(host_spill_reader &r);
// The next n bytes into out; false at the end, or when the file cannot be read.
bool host_spill_read(const host_spill &s, host_spill_reader &r, void *out, std::size_t n);
// Back to the start.
void host_spill_rewind(host_spill_reader &r);
