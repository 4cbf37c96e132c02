// What the services offer beyond dos_services.h: the process's start.
#pragma once

#include <string>

// Tells each part what the parts above it offer (host_tell_copy_fates, host_tell_publication):
// host_start, host_reset_drives and host_reset_for_tests call it first.
void host_wire_parts();
// Sets the host up for the DOS program: the memory reserve, then the drives (TVX_DRIVES and the
// working directory; a bad table ends the process with code 1 and its message on stderr).
// Called once by the process's main before anything else.
void host_start();
// Sets the drive table up anew from table (TVX_DRIVES syntax; nullptr or "" for the default, C:
// on "/") and cwd (a host directory; nullptr for the process's own). 0, or non-zero with the
// message in error and the previous table kept. The tests use it.
int host_reset_drives(const char *table, const char *cwd, std::string &error);
