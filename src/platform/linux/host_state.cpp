// The host's state in one place, its reset for tests, and the one mapping of errno to DOS.
#include "host.h"

#include <cerrno>
#include <cstdio>

#include <unistd.h>

host_machine &host_state()
{
    // Never destroyed: a signal handler or the console's flusher may still read it while the
    // process ends.
    static host_machine &machine = *new host_machine;
    return machine;
}

void host_reset_for_tests()
{
    host_machine &m = host_state();
    // A test's copies waiting for their names go with its scratch directory.
    host_settle_names();
    host_reset_ready_copies();
    for (int i = 0; i < m.pending_count; ++i)
        host_drop_pending(i);
    m.pending_count = 0;
    m.pending_by_name.clear();
    m.pending_bytes = 0;
    m.last_search = nullptr;
    m.follow_dir.clear();
    m.follow_mask = -1;
    m.searches.clear();
    m.listings.clear();
    host_reset_identity();
    host_reset_interrupt();
    host_reset_keyboard();
    host_reset_console();
    for (const auto &[device, fd] : m.written)
        ::close(fd);
    m.written.clear();
    for (const host_handle &h : m.handles)
        if (h.kind == host_handle_kind::write)
            ::close(h.dir_fd);
    m.handles.clear();
    m.copy_source = m.copy_target = -1;
    m.failed_dir.clear();
    m.last_read = {};
    m.lost_copies = 0;
    m.unflushed.clear();
    m.in_progress_dir = -1;
    for (int d = 1; d <= 26; ++d)
        m.drives[d].warned_times = false;
    host_forget(nullptr);
}

int host_dos_error(int err)
{
    switch (err) {
    case ENOENT:
        return DOS_ERR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case EXDEV:
        return DOS_ERR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
        return DOS_ERR_TOO_MANY_OPEN;
    case EBADF:
        return DOS_ERR_INVALID_HANDLE;
    case ENOMEM:
        return DOS_ERR_NO_MEMORY;
    case EEXIST:
        return DOS_ERR_FILE_EXISTS;
    case EIO:
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EROFS:
        return DOS_ERR_WRITE_FAULT;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EBUSY:
    case ETXTBSY:
    default:
        return DOS_ERR_ACCESS_DENIED;
    }
}

std::string host_printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}
