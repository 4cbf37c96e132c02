// The drive services: the current drive and directories, a directory change, the command line's
// forms of drives and paths, free space.
#include "services/state.h"
#include "drives/drives.h"
#include "lookup/lookup.h"
#include "publish/publish.h"
#include "threads/threads.h"

#include <new>

#include <sys/stat.h>
#include <sys/statvfs.h>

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

// Measured on the filesystem that holds the target: the directory of the last copy made on the
// drive, wherever a filesystem is mounted inside it; before any copy, the drive's current
// directory. Room that older copies hold until their successors waiting in the batch get
// their names is counted as free: it is, by the next flush. Any failure is
// DOS_ERR_INVALID_DRIVE, as DOS answers for a drive it cannot measure.
int dos_get_free_space(int drive, std::uint16_t *avail_clusters, std::uint16_t *total_clusters,
                       std::uint16_t *sectors_per_cluster, std::uint16_t *bytes_per_sector)
{
    HOST_ASSERT_MAIN();
    if (drive == 0)
        drive = dos_get_current_drive();
    const std::string *measured = host_space_dir(drive);
    if (measured == nullptr)
        return DOS_ERR_INVALID_DRIVE;
    // The flush thread frees the room of older copies as it names their successors: settled
    // first, that room is counted once. Files made ahead would hold room of their own, and a
    // dropped copy the writeback thread still holds its own.
    host_settle_names();
    host_stop_ready_copies();
    host_settle_writeback();
    const std::string &dir = *measured;
    int fd = host_dir_handle(drive, dir);
    struct statvfs vfs;
    if (fd < 0 || fstatvfs(fd, &vfs) != 0) {
        fd = host_root_handle(drive);
        if (fd < 0 || fstatvfs(fd, &vfs) != 0)
            return DOS_ERR_INVALID_DRIVE;
    }
    struct stat st;
    std::uint64_t held = fstat(fd, &st) == 0 ? host_room_held(st.st_dev) : 0;
    std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    // f_bavail: what an ordinary user may still write, as df shows it.
    std::uint64_t free_bytes = host_bytes_of(vfs.f_bavail, unit);
    free_bytes = free_bytes > UINT64_MAX - held ? UINT64_MAX : free_bytes + held;
    host_space_figures(free_bytes, host_bytes_of(vfs.f_blocks, unit), avail_clusters, total_clusters,
                       sectors_per_cluster, bytes_per_sector);
    return 0;
}
