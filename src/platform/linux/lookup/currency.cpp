// Whether a source is newer than its target at the precision both keep. A DOS stamp tells two
// seconds of local time; the host keeps far more, and so do most targets, so a change made
// within the stamp's two seconds, or across a clock turned back an hour, shows in the host
// times (universal time, to the precision the target's filesystem keeps) and not in the stamps.
#include "lookup/state.h"
#include "attrib/attrib.h"

#include <cstdint>

#include <linux/magic.h>

namespace {

constexpr std::int64_t NS = 1'000'000'000;

// The step of the times a filesystem keeps, in nanoseconds; 0 where it keeps DOS stamps alone.
// A FUSE filesystem may be anything (exFAT, NTFS, a mirror of ext4): the target's own time
// tells what it keeps, since every copy carries its source's time cut to that step.
std::int64_t time_step(long fs_type, const struct timespec &target)
{
    switch (fs_type) {
    case MSDOS_SUPER_MAGIC:
        return 0;
    case HOST_EXFAT_MAGIC:
        return 10'000'000;
    case HOST_NTFS3_MAGIC:
    case HOST_SMB2_MAGIC:
    case HOST_CIFS_MAGIC:
        return 100;
    case HOST_FUSE_MAGIC:
        if (target.tv_nsec == 0)
            return target.tv_sec % 2 == 0 ? 2 * NS : NS;
        if (target.tv_nsec % 10'000'000 == 0)
            return 10'000'000;
        return target.tv_nsec % 100 == 0 ? 100 : 1;
    default:
        return 1;
    }
}

// t in steps of step nanoseconds since the epoch, rounded down (towards the past, before 1970
// too), as whole seconds and the steps within the second. Never as one count of nanoseconds:
// that leaves 64 bits past 2262 and before 1677, and filesystems keep times from 1601 (NTFS)
// to 2446 (ext4) and beyond.
struct steps {
    std::int64_t whole;
    std::int64_t part;
};

steps in_steps(const struct timespec &t, std::int64_t step)
{
    if (step >= NS) {
        std::int64_t per = step / NS;
        std::int64_t s = t.tv_sec;
        return {s / per - (s % per < 0 ? 1 : 0), 0};
    }
    return {t.tv_sec, t.tv_nsec / step};
}

}  // namespace

int dos_source_newer(const char *source, const char *target)
{
    int result;
    const host_target *s = host_names_nothing(source) ? nullptr : host_resolve_once(source, result);
    if (s == nullptr || result != 0 || !s->exists || s->is_root)
        return DOS_NEWER_BY_STAMP;
    struct timespec from = s->st.st_mtim;  // the next resolution may reuse s
    const host_target *t = host_names_nothing(target) ? nullptr : host_resolve_once(target, result);
    if (t == nullptr || result != 0 || !t->exists || t->is_root)
        return DOS_NEWER_BY_STAMP;
    int fd = t->real_dir_fd >= 0 ? t->real_dir_fd : t->dir_fd;
    std::int64_t step = time_step(host_fs_type(fd, t->st.st_dev), t->st.st_mtim);
    if (step == 0)
        return DOS_NEWER_BY_STAMP;
    return host_newer_at_step(from, t->st.st_mtim, step) ? DOS_NEWER : DOS_NOT_NEWER;
}

bool host_newer_at_step(const struct timespec &source, const struct timespec &target,
                        std::int64_t step)
{
    steps a = in_steps(source, step);
    steps b = in_steps(target, step);
    return a.whole != b.whole ? a.whole > b.whole : a.part > b.part;
}
