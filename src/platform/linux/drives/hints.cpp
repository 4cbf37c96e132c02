// Hints about the host for the program's warnings: what a host path typed where a switch goes
// would be in DOS form, and which drives the table has. Read-only, and never acted on.
#include "drives/state.h"
#include "lookup/lookup.h"
#include "attrib/attrib.h"
#include "files/files.h"
#include "publish/publish.h"
#include "terminal/terminal.h"
#include "threads/threads.h"
#include "dos_services.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

namespace {

// The drive whose root holds real most closely (the deepest root wins, as for the working
// directory), or 0.
int drive_holding(const std::string &real)
{
    int best = 0;
    for (int d = 1; d <= 26; ++d)
        if (host_inside_drive(d, real) &&
            (best == 0 || host_drive_root(d)->size() > host_drive_root(best)->size()))
            best = d;
    return best;
}

// The DOS form of real on drive: its letter, then '/' and the DOS name of each component. False
// when a component has no DOS name or the form does not fit.
bool dos_form_of(int drive, const std::string &real, char *out, std::size_t size)
{
    const std::string &root = *host_drive_root(drive);
    std::string form(1, static_cast<char>('@' + drive));
    form += ':';
    std::string dir = root;
    std::size_t pos = root == "/" ? 1 : root.size() + 1;
    while (pos < real.size()) {
        std::size_t end = real.find('/', pos);
        if (end == std::string::npos)
            end = real.size();
        std::string_view name(real.data() + pos, end - pos);
        char dos[DOS_NAME_SIZE];
        if (!host_dos_name_of(dir, name, dos))
            return false;
        form += '/';
        form += dos;
        host_join(dir, dir, name);
        pos = end + 1;
    }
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
    struct stat st;
    char real[PATH_MAX];
    if (arg == nullptr || stat(arg, &st) != 0 || realpath(arg, real) == nullptr)
        return HOST_PATH_NONE;
    std::string path(real);
    int drive = drive_holding(path);
    if (drive == 0 || !dos_form_of(drive, path, dos_form, size))
        return HOST_PATH_OFF_DRIVES;
    return HOST_PATH_ON_DRIVE;
}

bool dos_drive_valid(int drive)
{
    return host_drive_root(drive) != nullptr;
}
