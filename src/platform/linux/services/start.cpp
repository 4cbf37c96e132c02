// The process's start: each part set up in the order the others need it.
#include "services/services.h"
#include "drives/drives.h"
#include "files/files.h"
#include "lookup/lookup.h"

namespace {

constexpr host_table_lookups LOOKUPS = {host_dos_form_below, host_forget_dir_handles,
                                        host_dircache_clear};

}  // namespace

void host_start()
{
    host_wire_parts();
    host_reserve_memory();
    host_start_drives(LOOKUPS);
}

int host_reset_drives(const char *table, const char *cwd, std::string &error)
{
    host_wire_parts();
    return host_set_drive_table(table, cwd, error, LOOKUPS);
}
