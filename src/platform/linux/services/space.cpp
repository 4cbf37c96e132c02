// The free-space services: free space in DOS figures, and whether a file fits at full width,
// measured where the drive's copies go.
#include "drives/drives.h"
#include "lookup/lookup.h"
#include "publish/publish.h"
#include "threads/threads.h"
#include "dos_services.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace {

// Measured on the filesystem that holds the target: the directory of the last copy made on the
// drive, wherever a filesystem is mounted inside it; before any copy, the drive's current
// directory. Room that older copies hold until their successors waiting in the batch get
// their names is counted as free: it is, by the next flush. false where the drive cannot be
// measured.
bool measure_free(int drive, std::uint64_t &free_bytes, std::uint64_t &total_bytes)
{
    if (drive == 0)
        drive = dos_get_current_drive();
    const std::string *measured = host_space_dir(drive);
    if (measured == nullptr)
        return false;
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
            return false;
    }
    struct stat st;
    std::uint64_t held = fstat(fd, &st) == 0 ? host_room_held(st.st_dev) : 0;
    std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    // f_bavail: what an ordinary user may still write, as df shows it.
    free_bytes = host_bytes_of(vfs.f_bavail, unit);
    free_bytes = free_bytes > UINT64_MAX - held ? UINT64_MAX : free_bytes + held;
    total_bytes = host_bytes_of(vfs.f_blocks, unit);
    return true;
}

// The size of the file path names, at full width; false where it names no file ("" and a bare
// drive name a directory).
bool size_of(const char *path, std::uint64_t &size)
{
    int result;
    const host_target *t = host_resolve_once(path, result);
    if (t == nullptr || result != 0 || !t->exists || t->is_root || S_ISDIR(t->st.st_mode))
        return false;
    size = static_cast<std::uint64_t>(t->st.st_size);
    return true;
}

}  // namespace

// Any failure is DOS_ERR_INVALID_DRIVE, as DOS answers for a drive it cannot measure.
int dos_get_free_space(int drive, std::uint16_t *avail_clusters, std::uint16_t *total_clusters,
                       std::uint16_t *sectors_per_cluster, std::uint16_t *bytes_per_sector)
{
    HOST_ASSERT_MAIN();
    std::uint64_t free_bytes = 0;
    std::uint64_t total_bytes = 0;
    if (!measure_free(drive, free_bytes, total_bytes))
        return DOS_ERR_INVALID_DRIVE;
    host_space_figures(free_bytes, total_bytes, avail_clusters, total_clusters,
                       sectors_per_cluster, bytes_per_sector);
    return 0;
}

// The same free space as the figures, and the same sizes as the file status, at 64 bits.
int dos_room_at_full_width(int drive, const char *source, const char *target)
{
    HOST_ASSERT_MAIN();
    std::uint64_t need = 0;
    std::uint64_t free_bytes = 0;
    std::uint64_t total_bytes = 0;
    if (!size_of(source, need) || !measure_free(drive, free_bytes, total_bytes))
        return DOS_ROOM_UNKNOWN;
    std::uint64_t older = 0;
    if (target != nullptr && size_of(target, older))
        free_bytes = free_bytes > UINT64_MAX - older ? UINT64_MAX : free_bytes + older;
    return need <= free_bytes ? DOS_ROOM_FITS : DOS_ROOM_SHORT;
}
