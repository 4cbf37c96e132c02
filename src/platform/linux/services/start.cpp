// The process's start: each part set up in the order the others need it.
#include "services/services.h"
#include "drives/drives.h"
#include "files/files.h"

void host_start()
{
    host_reserve_memory();
    host_start_drives();
}
