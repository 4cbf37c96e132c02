// The final flush: the names given since each written filesystem's last flush reach the medium
// before the run reports success, and a flush that fails reports those copies lost. A named
// copy ends here too, durable or lost, whichever flush settles it.
#include "publish/state.h"
#include "terminal/terminal.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {
host_publish_part &m = publish_state();
}  // namespace

void host_settle_named(host_named_copy &n, bool flushed, int err)
{
    host_copy_move(n.state, flushed ? copy_state::durable : copy_state::lost);
    if (!flushed) {
        host_report_lost(n.serial, n.dos_path, err);  // and not read back at the end
    }
    if (n.serial == m.serial)
        m.last_outcome = n.state;
    if (flushed && n.clear_waits && m.verify && !m.checked_again)
        host_keep_clear(n);
    else if (flushed && n.clear_waits)
        m.due_clears.push_back(std::move(n));
}

void host_settle_unflushed(dev_t device, bool flushed, int err)
{
    auto keep = m.unflushed.begin();
    for (auto it = m.unflushed.begin(); it != m.unflushed.end(); ++it) {
        if (it->device != device) {
            *keep++ = std::move(*it);
            continue;
        }
        host_settle_named(*it, flushed, err);
    }
    m.unflushed.erase(keep, m.unflushed.end());
}

void host_note_written(int dir_fd, const struct stat &st)
{
    for (const auto &[device, handle] : m.written)
        if (device == st.st_dev)
            return;
    // syncfs needs a descriptor that is not a bare path handle.
    int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
        m.written.emplace_back(st.st_dev, fd);
}

int host_flush_written()
{
    // Each batch's data was flushed before its names: what is left are the names given since a
    // disk's last flush.
    std::size_t n = m.written.size();
    std::vector<dev_t> device(n);
    std::vector<int> fd(n, -1);
    std::vector<int> error(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        device[i] = m.written[i].first;
        for (const host_named_copy &named : m.unflushed)
            if (named.device == device[i])
                fd[i] = m.written[i].second;
    }
    host_flush_filesystems(static_cast<int>(n), device.data(), fd.data(), fd.data(), error.data());
    int result = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (fd[i] < 0)
            continue;
        std::size_t before = m.lost_copies;
        host_settle_unflushed(device[i], error[i] == 0, error[i]);
        if (error[i] != 0) {
            result = DOS_ERR_WRITE_FAULT;
            if (m.lost_copies == before)
                dos_printf(DOS_STDERR, "Couldn't write to the target's disk: %s\n",
                           std::strerror(error[i]));
        }
    }
    host_make_due_clears();
    return result;
}
