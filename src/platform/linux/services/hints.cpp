// Hints about the host for the program's warnings: what a host path typed where a switch goes
// would be in DOS form, and which drives the table has. Read-only, and never acted on.
#include "drives/drives.h"
#include "lookup/lookup.h"
#include "threads/threads.h"
#include "dos_services.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

namespace {

// The DOS form of real on drive: its letter, then '/' and the DOS name of each component. False
// when a component has no DOS name or the form does not fit.
bool dos_form_of(int drive, const std::string &real, char *out, std::size_t size)
{
    std::string form{host_drive_letter(drive), ':'};
    if (!host_dos_form_below(drive, real, '/', form))
        return false;
    if (form.size() == 2)
        form += '/';
    if (form.size() + 1 > size || form.size() + 1 > DOS_PATH_SIZE)
        return false;
    std::memcpy(out, form.c_str(), form.size() + 1);
    return true;
}

}  // namespace

int dos_host_path_form(const char *arg, char *dos_form, std::size_t size)
{
    HOST_ASSERT_MAIN();
    struct stat st;
    char real[PATH_MAX];
    if (arg == nullptr || stat(arg, &st) != 0 || realpath(arg, real) == nullptr)
        return HOST_PATH_NONE;
    std::string path(real);
    int drive = host_drive_holding(path);
    if (drive == 0 || !dos_form_of(drive, path, dos_form, size))
        return HOST_PATH_OFF_DRIVES;
    return HOST_PATH_ON_DRIVE;
}

bool dos_drive_valid(int drive)
{
    HOST_ASSERT_MAIN();
    return host_drive_root(drive) != nullptr;
}
