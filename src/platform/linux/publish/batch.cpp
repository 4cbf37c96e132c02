// The batch: complete copies waiting open for their flush and their names, found by the name
// they will have, and taken in once named.
//
// Order of a batch: every copy of it complete (written, stamped, closed by the program); one
// flush per filesystem; then the names (publish/naming.cpp). The names themselves reach the
// medium with the next batch's flush or the final one (publish/final_flush.cpp); a power cut
// before that leaves the older copy or none, never a lying one. A flush that fails loses the
// whole batch of that filesystem: nothing of it is named, each copy is reported.
//
// The flush thread flushes and names one batch while the next is copied (publish/flusher.cpp);
// a terminating signal's handler names what is left (publish/on_signal.cpp). So the batch is
// kept in fixed arrays, and the main flow holds signals off while it changes them.
#include "publish/state.h"
#include "terminal/terminal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <unistd.h>

namespace {

host_publish_part &m = publish_state();

// The key of pending_by_name for a look-up: built in a scratch string, so that the lookups a
// file makes (several per file) allocate nothing.
// A source's own copy is known by its host name, which no other source's copy shares; '/' (in
// no name) keeps those keys apart from the DOS names.
const std::string &key_of(const std::string &host_dir, std::string_view name, bool own_copy)
{
    std::string &key = m.pending_key;
    key.assign(host_dir).append(1, '\0');
    if (own_copy)
        key += '/';
    key.append(name);
    return key;
}

const std::string &key_of(const host_target &t)
{
    return key_of(t.host_dir, t.own_copy ? t.host_name : t.dos_name, t.own_copy);
}

void fill_entry(host_pending_copy &c, int fd, const host_new_copy &n, std::uint64_t bytes,
                const struct stat *stamped)
{
    c = host_pending_copy{};
    c.state = n.state;  // complete: the move was made on the record
    c.fd = fd;
    c.dir_fd = n.dir_fd;
    struct stat st;
    if (stamped != nullptr) {
        c.device = stamped->st_dev;
        c.inode = stamped->st_ino;
        c.mtime = stamped->st_mtim;
    } else if (fstat(fd, &st) == 0) {
        c.device = st.st_dev;
        c.inode = st.st_ino;
        c.mtime = st.st_mtim;
    }
    // A copy never written to is read back as empty.
    c.checked = m.verify;
    if (m.verify) {
        host_digest empty;
        host_digest_begin(empty);
        c.digest = host_digest_value(n.checked ? n.digest : empty);
    }
    c.flush_each = host_flushes_each(n.fs_type);
    c.flushed = n.flushed;
    // Only the copies flushed one by one flush their directories, once each.
    if (c.flush_each && fstat(n.dir_fd, &st) == 0)
        c.dir_inode = st.st_ino;
    c.source = n.source;
    const host_target &t = n.target;
    c.replaces = n.replaces;
    c.room_held = n.replaces ? n.room_held : 0;
    c.bytes = bytes;
    std::snprintf(c.name, sizeof c.name, "%s", t.host_name.c_str());
    std::snprintf(c.temp, sizeof c.temp, "%s", n.temp.c_str());
    c.marked = n.marked;
    c.share_word = n.share_word;
    std::snprintf(c.dos_path, sizeof c.dos_path, "%s%s%s", t.dos_dir.c_str(),
                  t.dos_dir.size() > 3 ? "\\" : "", t.dos_name.c_str());
    std::snprintf(c.dos_name, sizeof c.dos_name, "%s", t.dos_name.c_str());
    c.own_copy = t.own_copy;
}

// A batch full, big or old (a second or more since its first copy).
bool batch_due()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    bool old = now.tv_sec - m.batch_start.tv_sec >= 2 ||
               (now.tv_sec - m.batch_start.tv_sec == 1 && now.tv_nsec >= m.batch_start.tv_nsec);
    int batch = std::max(1, host_budgets().pending / 2);
    return m.pending_count - m.in_flight >= batch ||
           m.pending_bytes >= host_publish_part::PENDING_BYTES || old;
}

// --- Taking in a named batch (host_take_in_named) ----------------------------------------------

// Each copy of the first count ends: named, lost, or skipped (dropped before). Under held
// signals, so the handler sees each entry either waiting or done.
void end_entries(int count, const int name_error[], copy_state outcome[])
{
    // Every signal held off: the handler never sees an entry half changed.
    host_signal_guard hold(host_all_signals());
    for (int i = 0; i < count; ++i) {
        host_pending_copy &c = m.pending[i];
        outcome[i] = copy_state::dropped;
        if (!c.waiting())
            continue;
        outcome[i] = name_error[i] != 0 ? copy_state::lost : copy_state::named;
        host_release_copy(c, name_error[i] != 0);
        host_copy_move(c.state, outcome[i]);
    }
}

// The flush of a filesystem also put on the medium the names given before it; a flush that
// failed says those may be lost too.
void settle_flushes(int count, const int flush_error[], const copy_state outcome[])
{
    for (int i = 0; i < count; ++i)
        if (outcome[i] != copy_state::dropped)
            host_settle_unflushed(m.pending[i].device, flush_error[i] == 0, flush_error[i]);
}

// The record of a copy named now: where its filesystem is flushed file by file, its directory
// was flushed after the names and it ends at once; elsewhere it waits for the next flush.
// True when it was lost.
bool keep_named(const host_pending_copy &c, int sync_error)
{
    host_named_copy n;
    n.device = c.device;
    n.serial = c.serial;
    n.dos_path = c.dos_path;
    n.clear_waits = c.clear_waits;
    n.source = c.source;
    n.source_path = c.source_path;
    if (!c.flush_each) {
        m.unflushed.push_back(std::move(n));
        return false;
    }
    host_settle_named(n, sync_error == 0, sync_error);
    return sync_error != 0;
}

// Reports the lost, and puts the named into the listings: the names of one directory at once,
// one status read of it, not one per name. The number lost.
int report_and_list(int count, const int name_error[], const int sync_error[],
                    const copy_state outcome[])
{
    int lost = 0;
    std::string_view named[HOST_PENDING_MAX];
    std::size_t named_count = 0;
    const std::string *named_dir = nullptr;
    for (int i = 0; i < count; ++i) {
        host_pending_copy &c = m.pending[i];
        if (c.serial == m.serial && outcome[i] != copy_state::dropped)
            m.last_outcome = outcome[i];
        if (outcome[i] == copy_state::lost) {
            // A read-back given up for the interrupt key drops the copy quietly: no line
            // claims it.
            if (name_error[i] != HOST_NOT_READ_BACK) {
                host_report_lost(c.serial, c.dos_path, name_error[i]);
                ++lost;
            }
        } else if (outcome[i] == copy_state::named) {
            if (named_dir != nullptr && *named_dir != m.pending_dir[i]) {
                host_note_created(*named_dir, named, named_count);
                named_count = 0;
            }
            named_dir = &m.pending_dir[i];
            named[named_count++] = c.name;
            if (c.checked)
                host_keep_checked(c, m.pending_dir[i]);
            lost += keep_named(c, sync_error[i]);
        }
    }
    if (named_count > 0)
        host_note_created(*named_dir, named, named_count);
    return lost;
}

// The entries behind the first count move to the front, and the names index them there; those
// named are gone (a dropped entry has no name there).
void shift_remaining(int count)
{
    int total = m.pending_count;
    {
        // Every signal held off: the handler never sees an entry half changed.
        host_signal_guard hold(host_all_signals());
        for (int j = count; j < total; ++j) {
            m.pending[j - count] = m.pending[j];
            // The copy moved with its state; the place it left holds none (no move of a copy).
            m.pending[j].state = copy_state::dropped;
            m.pending[j].fd = m.pending[j].dir_fd = -1;
        }
        m.pending_count = total - count;
    }
    for (int j = 0; j < total - count; ++j)
        std::swap(m.pending_dir[j], m.pending_dir[j + count]);
    for (auto it = m.pending_by_name.begin(); it != m.pending_by_name.end();) {
        if (it->second < count) {
            it = m.pending_by_name.erase(it);
        } else {
            it->second -= count;
            ++it;
        }
    }
}

}  // namespace

void host_report_lost(std::uint64_t serial, const std::string &dos_path, int err)
{
    ++m.lost_copies;
    m.lost_serials.push_back(serial);
    m.lost_sorted = false;
    std::string text = "Couldn't write target " + host_printable(dos_path) + ": ";
    if (err == HOST_NOT_AS_WRITTEN)
        text += "it does not read back as written";
    else if (err == EBADF)
        // Our descriptors are open: the filesystem dropped the file (a share whose server
        // went away invalidates every open file).
        text += "the target's filesystem closed the file (its server went away?)";
    else
        text += std::strerror(err);
    text += "; it is not backed up\n";
    host_report_after_line(text.data(), text.size());
}

bool host_pending_lookup(host_target &t)
{
    if (m.pending_by_name.empty())
        return false;
    auto it = m.pending_by_name.find(key_of(t));
    if (it == m.pending_by_name.end())
        return false;
    if (it->second < m.in_flight) {
        // The flush thread may be naming it: settled, it is on the disk, or lost.
        host_finish_in_flight();
        return false;
    }
    host_pending_copy &c = m.pending[it->second];
    if (fstat(c.fd, &t.st) != 0)
        return false;
    char path[HOST_FD_PATH_SIZE];
    host_fd_path(path, c.fd);
    t.host.assign(path);
    t.host_name.assign(c.name);
    t.real_name = t.host_name;
    t.pending = it->second;
    return true;
}

void host_drop_pending(int index)
{
    host_pending_copy &c = m.pending[index];
    if (c.state == copy_state::dropped)
        return;
    {
        // Every signal held off: the handler never sees an entry half changed.
        host_signal_guard hold(host_all_signals());
        host_copy_move(c.state, copy_state::dropped);
    }
    if (c.serial == m.serial)
        m.last_outcome = copy_state::dropped;
    host_release_copy(c, true);
    m.pending_by_name.erase(key_of(m.pending_dir[index], c.own_copy ? c.name : c.dos_name,
                                   c.own_copy));
}

void host_drop_pending_named(const host_target &t)
{
    auto it = m.pending_by_name.find(key_of(t));
    if (it != m.pending_by_name.end())
        host_drop_pending(it->second);
}

bool host_pending_in(const std::string &host_dir)
{
    for (int i = 0; i < m.pending_count; ++i)
        if (m.pending[i].waiting() && m.pending_dir[i] == host_dir)
            return true;
    return false;
}

bool host_batch_holds_room()
{
    for (int i = 0; i < m.pending_count; ++i)
        if (m.pending[i].waiting() && m.pending[i].replaces)
            return true;
    return false;
}

std::uint64_t host_room_held(dev_t device)
{
    std::uint64_t held = 0;
    for (int i = 0; i < m.pending_count; ++i)
        if (m.pending[i].waiting() && m.pending[i].device == device)
            held += m.pending[i].room_held;
    return held;
}

bool host_copies_waiting()
{
    return m.pending_count > 0;
}

void host_queue_copy(int fd, host_new_copy &n, std::uint64_t bytes, const struct stat *stamped)
{
    if (m.pending_count >= host_budgets().pending)
        host_publish_copies();
    host_copy_move(n.state, copy_state::complete);
    int i = m.pending_count;
    fill_entry(m.pending[i], fd, n, bytes, stamped);
    m.pending[i].serial = ++m.serial;
    m.last_source = n.source;
    m.last_outcome = copy_state::complete;
    m.pending_dir[i] = n.target.host_dir;
    m.pending_by_name[key_of(n.target)] = i;
    if (m.pending_count == m.in_flight)
        clock_gettime(CLOCK_MONOTONIC, &m.batch_start);
    m.pending_bytes += bytes;
    // Published with one store: from here the handler names it too.
    m.pending_count = i + 1;
    host_note_in_progress(-1, nullptr);
#ifdef TVX_EAGER_PUBLISH
    host_publish_copies();  // the power-cut tests' counter-example: each copy named at once
    return;
#endif
    // The one flushed before gets its names, and this one's flush starts while the next batch
    // is copied.
    if (batch_due()) {
        host_finish_in_flight();
        host_start_flush();
    }
}

int host_take_in_named(int count, const int flush_error[], const int name_error[],
                       const int sync_error[])
{
    copy_state outcome[HOST_PENDING_MAX];
    end_entries(count, name_error, outcome);
    settle_flushes(count, flush_error, outcome);
    int lost = report_and_list(count, name_error, sync_error, outcome);
    shift_remaining(count);
    host_forget(nullptr);
    return lost;
}

int host_publish_copies()
{
    int lost = host_finish_in_flight();
    int count = m.pending_count;
    if (count > 0) {
        host_naming_round round;
        {
            // Every signal held off: the handler never sees an entry half changed. Under
            // read-back the handler names nothing (on_signal.cpp), and the reads, which may be
            // slow, leave the signals in at once.
            static const sigset_t none = [] {
                sigset_t set;
                sigemptyset(&set);
                return set;
            }();
            host_signal_guard hold(m.verify ? none : host_all_signals());
            host_name_waiting(host_namer::main_flow, round);
        }
        lost += host_take_in_named(count, round.flush_error, round.name_error, round.sync_error);
    }
    m.pending_bytes = 0;
    return lost == 0 ? 0 : DOS_ERR_WRITE_FAULT;
}

std::uint64_t host_last_copy()
{
    return m.serial;
}

bool host_copy_lost(std::uint64_t serial)
{
    // Asked once per held line: sorted once, searched by halves.
    if (!m.lost_sorted) {
        std::sort(m.lost_serials.begin(), m.lost_serials.end());
        m.lost_sorted = true;
    }
    return std::binary_search(m.lost_serials.begin(), m.lost_serials.end(), serial);
}

std::uint32_t dos_lost_copies()
{
    HOST_ASSERT_MAIN();
    std::uint32_t lost = m.lost_copies;
    m.lost_copies = 0;
    return lost;
}
