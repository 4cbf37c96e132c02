// The memos: lookups and resolutions of one decision, and the doors every change passes to
// forget them and the stored attribute values remembered (which also spoil what was read ahead).
#include "lookup/state.h"
#include "attrib/attrib.h"

#include <cstring>
#include <new>

#include <sys/stat.h>

// A memo is only ever a saving: where memory runs out it is not kept, and the call is made.
namespace {

host_lookup_part &m = lookup_state();

}  // namespace

bool host_recall_lookup(const std::string &host_dir, std::string_view dos_name, int &error,
                        std::string &host_name, struct stat &lst)
{
    for (std::size_t i = 0; i < m.lookup_count; ++i) {
        const host_lookup_part::lookup_memo &r = m.lookups[i];
        if (r.host_dir == host_dir && dos_name == r.dos) {
            error = r.error;
            if (error == 0) {
                host_name.assign(r.host_name);
                lst = r.lst;
            }
            return true;
        }
    }
    return false;
}

void host_remember_lookup(const std::string &host_dir, std::string_view dos_name, int error,
                          std::string_view host_name, const struct stat *lst)
{
    if (dos_name.size() >= DOS_NAME_SIZE)
        return;
    host_lookup_part::lookup_memo &r = m.lookups[m.lookup_next];
    m.lookup_next = (m.lookup_next + 1) % host_lookup_part::LOOKUP_MEMOS;
    if (m.lookup_count < host_lookup_part::LOOKUP_MEMOS)
        ++m.lookup_count;
    try {
        r.host_dir.assign(host_dir);
        r.host_name.assign(host_name);
    } catch (const std::bad_alloc &) {
        m.lookup_count = m.lookup_next = 0;  // r half written: no lookup is recalled
        return;
    }
    std::memcpy(r.dos, dos_name.data(), dos_name.size());
    r.dos[dos_name.size()] = '\0';
    r.error = error;
    if (lst != nullptr)
        r.lst = *lst;
}

const host_target *host_recall_resolved(const char *dos_path, int &result)
{
    for (std::size_t i = 0; i < m.resolved_count; ++i) {
        const host_lookup_part::resolve_memo &r = m.resolved[i];
        if (r.drive == dos_get_current_drive() && r.path == dos_path) {
            result = r.result;
            return &r.target;
        }
    }
    return nullptr;
}

host_target &host_remember_resolved(const char *dos_path)
{
    m.resolved_last = m.resolved_next;
    host_lookup_part::resolve_memo &r = m.resolved[m.resolved_next];
    m.resolved_next = (m.resolved_next + 1) % host_lookup_part::RESOLVE_MEMOS;
    // Not found by a recall until its result is in.
    if (m.resolved_count == m.resolved_last)
        ++m.resolved_count;
    r.drive = -1;
    try {
        r.path.assign(dos_path);
    } catch (const std::bad_alloc &) {
        // Out of the recalled slots: the resolution is made and its result kept nowhere.
        m.resolved_count = m.resolved_next = 0;
    }
    return r.target;
}

void host_resolved_result(int result)
{
    host_lookup_part::resolve_memo &r = m.resolved[m.resolved_last];
    r.drive = dos_get_current_drive();
    r.result = result;
}

namespace {

// What searches saw of the files of host_dir's listings (of every listing: nullptr), those the
// cache holds and those searches still walk: no other listing is searched again.
void forget_seen(const std::string *host_dir)
{
    auto forget = [host_dir](const host_listing *l) {
        if (l != nullptr && (host_dir == nullptr || l->host_dir == *host_dir))
            ++l->seen_generation;
    };
    for (const host_cache_slot &slot : m.listings)
        forget(slot.listing.get());
    for (const auto &[rec, s] : m.searches)
        forget(s.listing.get());
}

void forget_decision()
{
    m.lookup_count = 0;
    m.lookup_next = 0;
    m.resolved_count = 0;
    m.resolved_next = 0;
}

}  // namespace

bool host_dir_status(const std::string &host_dir, int dir_fd, struct stat &st)
{
    if (m.dir_status_known && m.dir_status.host_dir == host_dir) {
        st = m.dir_status.st;
        return true;
    }
    return host_dir_status_now(host_dir, dir_fd, st);
}

bool host_dir_status_now(const std::string &host_dir, int dir_fd, struct stat &st)
{
    int handle = dir_fd >= 0 ? dir_fd : host_cached_dir_handle(host_dir);
    if ((handle >= 0 ? fstat(handle, &st) : stat(host_dir.c_str(), &st)) != 0)
        return false;
    try {
        m.dir_status.host_dir.assign(host_dir);
    } catch (const std::bad_alloc &) {
        m.dir_status_known = false;
        return true;
    }
    m.dir_status.st = st;
    m.dir_status_known = true;
    return true;
}

void host_forget_lookups()
{
    forget_decision();
    m.dir_status_known = false;
}

void host_forget(const struct stat *entry, const std::string *in_dir)
{
    host_forget_lookups();
    if (in_dir != nullptr)
        host_ahead_spoil_in(*in_dir);
    else
        host_ahead_spoil();
    forget_seen(in_dir);
    host_forget_dosattribs(entry);
}

void host_forget_unnamed()
{
    // The lookups find an unnamed copy by its name in the batch, so a lookup of that name may
    // have answered "missing" a moment ago. Directory listings do not show it: their status
    // stays.
    forget_decision();
}
