// Whether a source is newer than its target at the precision both keep. A DOS stamp tells two
// seconds of local time; the host keeps far more, and so do most targets, so a change made
// within the stamp's two seconds, or across a clock turned back an hour, shows in the host
// times (universal time, to the precision the target's filesystem keeps) and not in the stamps.
// What a target's filesystem keeps is measured once per run, on a file of the probe's own: a
// filesystem's kind only suggests it (FUSE and shares may be anything, ext4 with small inodes
// keeps whole seconds).
#include "lookup/state.h"
#include "attrib/attrib.h"
#include "drives/drives.h"
#include "publish/publish.h"

#include <algorithm>
#include <cstdint>

#include <linux/magic.h>

namespace {

host_lookup_part &m = lookup_state();

constexpr std::int64_t NS = 1'000'000'000;

// The step of the times a kind of filesystem is known to keep, in nanoseconds; 0 where it keeps
// DOS stamps alone. A FUSE filesystem may keep anything: unmeasured, it is taken at the finest,
// which copies again rather than trusts a step it may not keep.
std::int64_t time_step(long fs_type)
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
    default:
        return 1;
    }
}

// The time the probe sets: an odd second, and nanoseconds without a zero digit, so that each
// step cuts it to a time of its own; in 2001, which every filesystem holds.
constexpr struct timespec PROBE_TIME = {999'999'999, 123'456'789};

// Said once per filesystem, on the error stream: what makes currency there less than exact.
void tell_step(int drive, std::int64_t step)
{
    if (step == HOST_STAMPS_NOT_KEPT)
        host_say_times_not_kept(drive);
    else if (step > 2 * NS)
        dos_printf(DOS_STDERR,
                   "Drive %c: the target's filesystem keeps file times only to %lld seconds: a "
                   "source changed that soon after its copy is taken as current\n",
                   static_cast<char>(drive + 64), static_cast<long long>(step / NS));
}

// The step of the times the target's filesystem keeps, measured on its first target of the run.
// Where no file can be made there (read-only, no permission, full; under /L where it has no
// unnamed files), the kind's known step, without a word.
std::int64_t target_step(int drive, dev_t device, int dir_fd, long fs_type)
{
    for (const auto &[known, step] : m.kept_steps)
        if (known == device)
            return step;
    std::int64_t step = time_step(fs_type);
    struct timespec kept;
    if (host_door_probe_stamp(dir_fd, !m.list_only, PROBE_TIME, kept) == 0) {
        step = host_step_kept(PROBE_TIME, kept);
        tell_step(drive, step);
    }
    m.kept_steps.emplace_back(device, step);
    return step;
}

// t in steps of step nanoseconds since the epoch, rounded down.
std::int64_t in_steps(const struct timespec &t, std::int64_t step)
{
    if (step >= NS) {
        std::int64_t per = step / NS;
        std::int64_t s = t.tv_sec;
        return (s >= 0 ? s : s - per + 1) / per;
    }
    return t.tv_sec * (NS / step) + t.tv_nsec / step;
}

constexpr int BY_STAMP = 2;

// The step a source's filesystem keeps: what its kind keeps (it is only read).
std::int64_t source_step(const host_target &s)
{
    std::int64_t step =
        time_step(host_fs_type(s.real_dir_fd >= 0 ? s.real_dir_fd : s.dir_fd, s.st.st_dev));
    return step == 0 ? 2 * NS : step;
}

// How from (of a source whose filesystem keeps from_step) compares with to, a target in the
// directory dir_fd on drive: 1 later, 0 the same, -1 earlier, at the coarser of the steps both
// keep; BY_STAMP where the target keeps DOS stamps alone. A target whose filesystem keeps no
// times holds nothing that can be current: 1.
int order(const struct timespec &from, std::int64_t from_step, const struct timespec &to,
          int drive, dev_t device, int dir_fd)
{
    long fs_type = host_fs_type(dir_fd, device);
    if (time_step(fs_type) == 0)
        return BY_STAMP;
    std::int64_t step = target_step(drive, device, dir_fd, fs_type);
    if (step == HOST_STAMPS_NOT_KEPT)
        return 1;
    // Steps kept are powers of ten nanoseconds and multiples of two seconds, each a multiple of
    // every finer one: the coarser of two is a step of both.
    step = std::max(step, from_step);
    std::int64_t a = in_steps(from, step), b = in_steps(to, step);
    return a > b ? 1 : a < b ? -1 : 0;
}

}  // namespace

int host_time_order(const host_target &source, int drive, int dir_fd, const struct stat &target)
{
    int o = order(source.st.st_mtim, source_step(source), target.st_mtim, drive, target.st_dev,
                  dir_fd);
    if (o != BY_STAMP)
        return o;
    dos_stamp x = host_stamp_of(source.st.st_mtim), y = host_stamp_of(target.st_mtim);
    std::uint32_t a = static_cast<std::uint32_t>(x.date) << 16 | x.time;
    std::uint32_t b = static_cast<std::uint32_t>(y.date) << 16 | y.time;
    return a > b ? 1 : a < b ? -1 : 0;
}

std::int64_t host_step_kept(const struct timespec &set, const struct timespec &kept)
{
    static constexpr std::int64_t steps[] = {
        1, 10, 100, 1'000, 10'000, 100'000, 1'000'000, 10'000'000, 100'000'000, NS,
        2 * NS, 10 * NS, 60 * NS, 3'600 * NS, 86'400 * NS};
    // A time further off than the coarsest step is some other time. Nearer, the distance fits
    // in nanoseconds whatever the year (the times may be a source's, past 2262).
    constexpr std::int64_t FAR = 2 * 86'400;
    if (kept.tv_sec < set.tv_sec - FAR || kept.tv_sec > set.tv_sec + FAR)
        return HOST_STAMPS_NOT_KEPT;
    std::int64_t off = (kept.tv_sec - set.tv_sec) * NS + (kept.tv_nsec - set.tv_nsec);
    if (off < 0)
        off = -off;
    for (std::int64_t step : steps) {
        bool on_step = step < NS ? kept.tv_nsec % step == 0
                                 : kept.tv_nsec == 0 && kept.tv_sec % (step / NS) == 0;
        if (on_step && off < step)
            return step;
    }
    return HOST_STAMPS_NOT_KEPT;
}

bool host_time_kept(int drive, dev_t device, int dir_fd, long fs_type, const struct timespec &set,
                    const struct timespec &kept)
{
    if (time_step(fs_type) == 0)
        return false;
    std::int64_t step = target_step(drive, device, dir_fd, fs_type);
    std::int64_t as_kept = host_step_kept(set, kept);
    return step != HOST_STAMPS_NOT_KEPT && as_kept != HOST_STAMPS_NOT_KEPT && as_kept <= step;
}

void dos_set_list_only(bool on)
{
    m.list_only = on;
}

int dos_source_newer(const char *source, const char *target)
{
    int result;
    const host_target *s = host_names_nothing(source) ? nullptr : host_resolve_once(source, result);
    if (s == nullptr || result != 0 || !s->exists || s->is_root)
        return DOS_NEWER_BY_STAMP;
    // The next resolution may reuse s.
    struct timespec from = s->st.st_mtim;
    std::int64_t from_step = source_step(*s);
    const host_target *t = host_names_nothing(target) ? nullptr : host_resolve_once(target, result);
    if (t == nullptr || result != 0 || !t->exists || t->is_root)
        return DOS_NEWER_BY_STAMP;
    int o = order(from, from_step, t->st.st_mtim, t->drive, t->st.st_dev,
                  t->real_dir_fd >= 0 ? t->real_dir_fd : t->dir_fd);
    return o == BY_STAMP ? DOS_NEWER_BY_STAMP : o > 0 ? DOS_NEWER : DOS_NOT_NEWER;
}
