// The file services' own bookkeeping that other parts ask about.
#pragma once

#include "host.h"

#include <cstdint>
#include <ctime>

struct host_target;
// The coarsest step a time falls on, in nanoseconds: a power of ten up to a second, or two
// seconds for an even whole second.
std::int64_t host_time_step(const struct timespec &t);

// The copy the run made last under this name failed and was dropped: a delete of the name
// must not take the older copy with it.
bool host_take_failed_copy(const host_target &t);

// Tests only (host_reset_for_tests): the part back as at start.
void host_reset_files_for_tests();

// Installs the out-of-memory handler and sets the reserve aside (host_start, first of all).
void host_reserve_memory();
