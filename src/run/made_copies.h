// The copies this run has made (under /L: would make), by target. A later source with the same
// target name can then say whose copy it replaces, and /L can decide as the copy would have.
#pragma once

#include <cstdint>

#include "dos_services.h"

struct made_copy {
    char source[DOS_PATH_SIZE];  // the source path as its report line showed it
    std::uint32_t source_time;   // its time value, which the copy carries
};

// 1 and the copy this run made at target (a path as target_path holds it) in found; 0 when it
// made none there. copy: the number dos_copy_source gave target (0: the path alone tells the
// copy); the same path with another number is another copy.
int copy_made_at(const char *target, int copy, made_copy *found);
// 1 when the two paths name the same place from here (found names are upper case: no folding).
int same_path(const char *a, const char *b);
// Notes that source was copied to target. Without memory the note is dropped: the table only
// feeds a warning and /L's forecast, never the copy itself.
void note_copy_made(const char *target, int copy, const char *source, std::uint32_t source_time);
// An empty table, whatever an earlier run on the same machine left (its memory went with it).
void start_copies();
// Releases the table; the end of every run that may have copied calls it.
void forget_copies();
