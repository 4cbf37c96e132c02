// Compiled with the DOS library's include path and one header: dos_services.h must be found,
// the shared name rules and the host's headers must not.
#include PROBE_HEADER

int boundary_probe();
