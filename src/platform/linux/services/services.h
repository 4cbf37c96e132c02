// What the services offer beyond dos_services.h: the process's start.
#pragma once

// Sets the host up for the DOS program: the memory reserve, then the drives (TVX_DRIVES and the
// working directory; a bad table ends the process with code 1 and its message on stderr).
// Called once by the process's main before anything else.
void host_start();
