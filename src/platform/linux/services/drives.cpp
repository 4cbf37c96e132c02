// The drive services: the current drive and directories, a directory change, the command line's
// forms of drives and paths, free space.
#include "services/state.h"
#include "drives/drives.h"
#include "lookup/lookup.h"
#include "threads/threads.h"

#include <new>


namespace {

host_services_part &m = services_state();

int change_dir(const char *path)
{
    host_target &t = m.scratch_target;
    if (path == nullptr || *path == '\0' || host_resolve(path, t) != 0)
        return DOS_ERR_PATH_NOT_FOUND;
    if (!t.is_root && !(t.exists && S_ISDIR(t.st.st_mode) && t.pending < 0)) {
        host_note_reason(t.exists ? ENOTDIR : ENOENT);
        return DOS_ERR_PATH_NOT_FOUND;
    }
    std::string dos;
    if (!t.is_root) {
        dos.assign(t.dos_dir, 2, std::string::npos);  // drop "C:"
        if (dos != "\\")
            dos += '\\';
        dos += t.dos_name;
    } else {
        dos = "\\";
    }
    // A current directory that would not fit the 80 bytes DOS gives it is refused, not cut.
    if (dos.size() + 3 > DOS_CURDIR_SIZE)
        return DOS_ERR_PATH_NOT_FOUND;
    // t.host is the real directory (a link is followed by the resolution), so a later change
    // of the link cannot move us out.
    std::string host = t.host;  // both made before either changes: no half change on a throw
    host_set_current_dir(t.drive, std::move(dos), std::move(host));
    host_forget_lookups();  // relative paths lead elsewhere now
    return 0;
}

}  // namespace

// Every refusal is DOS_ERR_PATH_NOT_FOUND, as DOS answers a directory change it cannot make,
// whatever the resolution said (a bad drive, a directory that cannot be searched, memory short).
int dos_change_dir(const char *path)
{
    HOST_ASSERT_MAIN();
    host_reason_begin();
    try {
        return change_dir(path);
    } catch (const std::bad_alloc &) {
        return DOS_ERR_PATH_NOT_FOUND;
    }
}
