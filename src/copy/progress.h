// The progress of a long copy, shown after its file's line while it runs.
#pragma once

#include <cstdint>

// A copy of source begins: nothing is shown for its first second, nor under /Q or /L.
void progress_begin(const char *source);
// bytes more were written; shows how far the copy has come a few times a second.
void progress_add(std::uint32_t bytes);
// The copy ended: what was shown is taken away, so the outcome follows the line alone.
void progress_end();
