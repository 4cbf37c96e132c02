// Directory search (find first / next). Every search keeps its own state, keyed by the address
// of its find_record, and walks its own reference to the directory's listing, read once, in DOS
// name order; "." and ".." come first, as on DOS. Only the entries whose DOS names match are
// looked at on the host (one lstat, and what the attributes need).
#include "lookup/state.h"
#include "drives/drives.h"
#include "attrib/attrib.h"
#include "threads/threads.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

host_lookup_part &m = lookup_state();

using seen_file = host_listing::seen_file;

seen_file record_of(std::uint16_t attrib, const struct stat &st)
{
    dos_stamp stamp = host_stamp_of(st.st_mtim);
    return {S_ISREG(st.st_mode) ? host_dos_size(st) : 0, 0, stamp.date, stamp.time,
            static_cast<std::uint8_t>(attrib)};
}

void put(find_record *rec, const seen_file &f, const char *name)
{
    rec->attrib = f.attrib;
    rec->date = f.date;
    rec->time = f.time;
    rec->size = f.size;
    std::size_t len = std::strlen(name);
    if (len > DOS_NAME_SIZE - 1)
        len = DOS_NAME_SIZE - 1;
    std::memcpy(rec->name, name, len);
    rec->name[len] = '\0';
}

void fill(find_record *rec, std::uint16_t attrib, const struct stat &st, const char *name)
{
    put(rec, record_of(attrib, st), name);
}

// What searches of a listing saw of its regular files while a search for directories walks it:
// a walk's pass for subdirectories gives the files its copy pass has just looked at, and takes
// what that pass saw instead of a status read each. Taken only while the program changed
// nothing outside one other directory since, and while the directory is still as listed (an
// entry that became a directory since moved the directory's times): a directory is always
// looked at anew. nullptr while none are kept.
seen_file *seen_files(const host_listing &l)
{
    return l.seen.empty() || l.seen.size() != l.entries.size() ? nullptr : l.seen.data();
}

// What a search for directories may take of entry i instead of looking at it: nullptr where it
// must look.
const seen_file *seen_now(const host_search &s, const seen_file *seen, std::size_t i)
{
    const host_listing &l = *s.listing;
    if (seen == nullptr || !(s.mask & ATTR_DIRECTORY) || l.entries[i].type != DT_REG ||
        seen[i].generation != l.seen_generation)
        return nullptr;
    return &seen[i];
}

// Whether s may take what other searches saw: the directory is checked once whenever another
// search ran since s last gave an entry (the walk went into a subdirectory in between).
bool may_take_seen(host_search &s, int dir_fd)
{
    if (s.listing_changed || dir_fd < 0)
        return false;
    if (s.listing_checked + 1 >= m.search_calls)
        return true;
    const struct stat &was = s.listing->st;
    struct stat now;
    if (fstat(dir_fd, &now) != 0 || now.st_dev != was.st_dev || now.st_ino != was.st_ino ||
        !host_same_time(now.st_mtim, was.st_mtim) || !host_same_time(now.st_ctim, was.st_ctim)) {
        s.listing_changed = true;
        return false;
    }
    return true;
}

// An entry whose status cannot be read (EIO, say) is still an entry: hidden, it would be left out
// of the backup without a word. It is given as a file, or as a directory where the search asks
// for those, so that the open or the change into it fails and is reported by name.
void fill_unknown(find_record *rec, std::uint16_t mask, const char *name)
{
    struct stat st {};
    st.st_mode = (mask & ATTR_DIRECTORY) ? S_IFDIR : S_IFREG;
    fill(rec, (mask & ATTR_DIRECTORY) ? ATTR_DIRECTORY : ATTR_ARCHIVE, st, name);
}

// True when an entry with these attributes may be returned under mask.
bool admitted(std::uint16_t attrib, std::uint16_t mask)
{
    return (attrib & (ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIRECTORY) & ~mask) == 0;
}

// The attributes and status of one listed entry. A link is looked through when it leads inside
// the drive (to a directory it is then a system entry); one that leads out of the drive or
// nowhere is shown as a system entry of its own, which no search without the system bit returns
// and no path can open.
std::uint16_t entry_attributes(host_search &s, int dir_fd, const char *name, struct stat &st,
                               const host_ahead_result *ahead)
{
    if (S_ISLNK(st.st_mode)) {
        char real[PATH_MAX];
        struct stat target;
        if (realpath(s.path.c_str(), real) == nullptr || !host_inside_drive(s.drive, real) ||
            stat(real, &target) != 0)
            return ATTR_SYSTEM;
        st = target;
        std::uint16_t attrib = host_attributes_of(s.path, st);
        return S_ISDIR(st.st_mode) ? attrib | ATTR_SYSTEM : attrib;
    }
    std::uint16_t attrib = dir_fd >= 0 ? host_attributes_at(dir_fd, name, s.path, st, ahead)
                                       : host_attributes_of(s.path, st);
    if (S_ISDIR(st.st_mode) && st.st_dev != s.listing->st.st_dev && host_is_pseudo_fs(s.path, st))
        attrib |= ATTR_SYSTEM;
    return attrib;
}

// Asks for the entries s gives next (those its pattern matches), and, where lookups follow it
// into another directory, for the same names there.
void ask_ahead(host_search &s, int dir_fd)
{
    const host_listing &l = *s.listing;
    std::string &names = m.ahead_names;
    std::string &followed_names = m.ahead_dos_names;
    names.clear();
    followed_names.clear();
    std::size_t count = 0, followed = 0;
    const seen_file *seen = seen_files(l);
    std::size_t i = std::max(s.next - 1, s.ahead.asked_to);
    for (; i < l.entries.size() && count < HOST_AHEAD_WINDOW; ++i) {
        const host_dir_entry &e = l.entries[i];
        if (e.removed || !dos_fields_match(s.fields, l.dos_name(e)))
            continue;
        if (seen_now(s, seen, i) != nullptr)
            continue;  // what the copy pass saw is taken instead
        names.append(l.host_name(e));
        names += '\0';
        ++count;
        // A name the listing there does not hold is looked up in that listing (a first copy's
        // targets): its status read would only say it is missing.
        if (!s.follow_dir.empty() && host_listed(s.follow_dir, l.dos_name(e)) == 0)
            continue;
        // There, a copy is found by its source's own name.
        followed_names.append(l.host_name(e));
        followed_names += '\0';
        ++followed;
    }
    s.ahead.asked_to = i;
    // A walk's pass for subdirectories follows the copy pass over the same files, whose stored
    // attributes the memo keeps.
    host_ahead_ask(s.ahead, dir_fd, s.dir, names, count,
                   (s.mask & ATTR_DIRECTORY) == 0 && host_reads_dosattrib(dir_fd, l.st.st_dev));
    if (!s.follow_dir.empty() && host_ahead_wanted(s.follow))
        host_ahead_ask(s.follow, host_cached_dir_handle(s.follow_dir), s.follow_dir, followed_names,
                       followed, false);
}

// A directory that can be read but not searched (read bit without execute bit) lists names
// whose entries cannot be looked at: that is no more a listing than an unreadable one.
bool searchable(const struct stat &dir_st, const std::string &dir)
{
    if ((dir_st.st_mode & 0111) == 0111)
        return true;
    return faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) == 0;
}

int find_in(host_search &s, find_record *rec)
{
    while (s.dots != host_dots::none) {
        bool dot = s.dots == host_dots::both;
        const char *name = dot ? "." : "..";
        const std::string &dir = dot ? s.dir : s.parent;
        s.dots = dot ? host_dots::dotdot : host_dots::none;
        struct stat st;
        if (dos_fields_match(s.fields, name) && stat(dir.c_str(), &st) == 0) {
            fill(rec, ATTR_DIRECTORY, st, name);
            return 0;
        }
    }
    const host_listing &l = *s.listing;
    int dir_fd = -1;
    seen_file *seen = seen_files(l);
    while (s.next < l.entries.size()) {
        std::size_t at = s.next++;
        const host_dir_entry &e = l.entries[at];
        const char *dos = l.dos_name(e);
        if (e.removed || !dos_fields_match(s.fields, dos))
            continue;
        host_join(s.path, s.dir, l.host_name(e));
        // Looked at through the directory's handle: no walk from the top for every entry.
        const char *name = l.names.at(e.name_offset);
        if (dir_fd < 0)
            dir_fd = host_cached_dir_handle(s.dir);
        if (dir_fd < 0)
            dir_fd = host_dir_handle(s.drive, s.dir);
        if (const seen_file *f = seen_now(s, seen, at); f != nullptr && may_take_seen(s, dir_fd)) {
            s.listing_checked = m.search_calls;
            if (!admitted(f->attrib, s.mask))
                continue;
            put(rec, *f, dos);
            std::memcpy(s.last, dos, std::strlen(dos) + 1);
            return 0;
        }
        if (dir_fd >= 0 && host_ahead_wanted(s.ahead))
            ask_ahead(s, dir_fd);
        const host_ahead_result *ahead = host_ahead_take(s.ahead, name);
        struct stat st;
        int stat_error = 0;
        if (ahead != nullptr) {
            stat_error = ahead->stat_error;
            if (stat_error == 0)
                st = ahead->st;
        } else if ((dir_fd >= 0 ? fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW)
                                : lstat(s.path.c_str(), &st)) != 0) {
            stat_error = errno;
        }
        if (stat_error == ENOENT)
            continue;  // gone since the listing was read
        if (stat_error != 0) {
            fill_unknown(rec, s.mask, dos);
            std::memcpy(s.last, dos, std::strlen(dos) + 1);
            return 0;
        }
        // The decision on this file asks for it again at once: status, open.
        bool link = S_ISLNK(st.st_mode);
        if (!link)
            host_remember_lookup(s.dir, dos, 0, l.host_name(e), &st);
        std::uint16_t attrib = entry_attributes(s, dir_fd, name, st, ahead);
        seen_file f = record_of(attrib, st);
        if (seen != nullptr && !link && S_ISREG(st.st_mode)) {
            seen[at] = f;
            seen[at].generation = l.seen_generation;
        }
        if (!admitted(attrib, s.mask))
            continue;
        put(rec, f, dos);
        std::memcpy(s.last, dos, std::strlen(dos) + 1);
        return 0;
    }
    return DOS_ERR_NO_MORE_FILES;
}

// The label, presented as DOS presents it: up to 8 characters as they are, a longer one as its
// first 8, a dot and the rest.
int find_label(const host_target &dir, const char fields[11], find_record *rec)
{
    std::string label;
    if (!dir.is_root || !host_volume_label(dir.drive, label) || label.empty())
        return DOS_ERR_NO_MORE_FILES;
    char name[DOS_NAME_SIZE];
    std::size_t len = 0;
    for (std::size_t i = 0; i < label.size() && i < 11; ++i) {
        if (i == 8)
            name[len++] = '.';
        name[len++] = label[i];
    }
    name[len] = '\0';
    if (!dos_fields_match(fields, name))
        return DOS_ERR_NO_MORE_FILES;
    struct stat st;
    std::string file;
    host_join(file, dir.host, HOST_LABEL_FILE);
    if (stat(file.c_str(), &st) != 0)
        st = dir.st;
    fill(rec, ATTR_VOLUME, st, name);
    rec->size = 0;
    return 0;
}

// A listing that cannot be read answers DOS_ERR_ACCESS_DENIED where the host refused it, and
// DOS_ERR_PATH_NOT_FOUND where the directory went since it was resolved; a directory the host
// failed to read (EIO, descriptors or memory short) says so: it must not pass for an empty one.
int listing_failure(int error)
{
    host_note_reason(error);
    if (error == EACCES || error == EPERM)
        return DOS_ERR_ACCESS_DENIED;
    int failed = host_read_failure(error);
    return failed != 0 ? failed : DOS_ERR_PATH_NOT_FOUND;
}

// True for a resolution's answer that tells of the host failing, not of the path.
bool host_failed(int result)
{
    return result == DOS_ERR_ACCESS_DENIED || result == DOS_ERR_READ_FAULT ||
           result == DOS_ERR_TOO_MANY_OPEN || result == DOS_ERR_NO_MEMORY;
}

int find_first(const char *pattern, std::uint16_t mask, find_record *rec)
{
    std::string_view p(pattern);
    std::string_view name = last_component(p);
    if (name.empty() || p.size() >= DOS_PATH_SIZE)
        return DOS_ERR_NO_MORE_FILES;
    std::string dir_part(p.substr(0, p.size() - name.size()));
    host_target &dir = lookup_state().search_dir;
    int bad = host_resolve(dir_part.c_str(), dir);
    if (host_failed(bad))
        return bad;  // a directory on the way cannot be entered or read
    if (bad != 0 || !(dir.is_root || (dir.exists && S_ISDIR(dir.st.st_mode))))
        return DOS_ERR_PATH_NOT_FOUND;
    char fields[11];
    to_field_form(name, fields);
    if (mask & ATTR_VOLUME)
        return find_label(dir, fields, rec);

    host_search s;
    s.drive = dir.drive;
    std::memcpy(s.fields, fields, sizeof fields);
    s.mask = mask;
    s.dir = dir.host;
    if (dir.is_link) {
        char real[PATH_MAX];
        if (realpath(dir.host.c_str(), real) == nullptr)
            return DOS_ERR_PATH_NOT_FOUND;
        s.dir = real;
    }
    if (!dir.is_root && (mask & ATTR_DIRECTORY)) {
        s.dots = host_dots::both;
        s.parent = dir.host_dir;
    }
    int error = 0;
    s.listing = host_listing_of(s.dir, &error);
    if (!s.listing)
        return listing_failure(error);
    if (!searchable(s.listing->st, s.dir))
        return DOS_ERR_ACCESS_DENIED;
    // A search for directories keeps what the searches of its listing see of the files while it
    // is under way: nothing seen before it began is taken.
    if (mask & ATTR_DIRECTORY) {
        ++s.listing->seen_generation;
        if (s.listing->seen.size() != s.listing->entries.size()) {
            try {
                s.listing->seen.assign(s.listing->entries.size(), seen_file{});
            } catch (const std::bad_alloc &) {
                s.listing->seen.clear();  // only a saving
            }
        }
    }
    s.listing_checked = m.search_calls;
    // The lookups that followed the last search of this kind most likely follow this one too.
    if (m.follow_mask == mask)
        s.follow_dir = m.follow_dir;
    int result = find_in(s, rec);
    if (result == 0)
        m.last_search = &m.searches.emplace(rec, std::move(s)).first->second;
    return result;
}

}  // namespace

// A directory on the way that cannot be searched answers DOS_ERR_ACCESS_DENIED, one the host
// failed to read (on the way or the one searched) host_read_failure's code; every other failure
// to reach the directory (a bad drive too), DOS_ERR_PATH_NOT_FOUND; a pattern with no name, or
// a directory with nothing that matches, DOS_ERR_NO_MORE_FILES. Memory that runs out fails the
// search with DOS_ERR_NO_MEMORY, as a directory that cannot be read.
int dos_find_first(const char *pattern, std::uint16_t mask, find_record *rec)
{
    HOST_ASSERT_MAIN();
    host_forget_lookups();
    ++m.search_calls;
    host_reason_begin();
    if (auto it = m.searches.find(rec); it != m.searches.end()) {
        if (m.last_search == &it->second)
            m.last_search = nullptr;
        m.searches.erase(it);
    }
    try {
        return find_first(pattern, mask, rec);
    } catch (const std::bad_alloc &) {
        return DOS_ERR_NO_MEMORY;
    }
}

int dos_find_next(find_record *rec)
{
    HOST_ASSERT_MAIN();
    host_forget_lookups();
    host_reason_begin();
    ++m.search_calls;
    auto it = m.searches.find(rec);
    if (it == m.searches.end())
        return DOS_ERR_NO_MORE_FILES;
    int result;
    try {
        result = find_in(it->second, rec);
    } catch (const std::bad_alloc &) {
        result = DOS_ERR_NO_MEMORY;
    }
    m.last_search = &it->second;
    if (result != 0) {
        m.last_search = nullptr;
        m.searches.erase(it);  // a search that runs out releases its state
    }
    return result;
}

const host_ahead_result *host_ahead_followed(const std::string &host_dir, std::string_view dos_name)
{
    return host_ahead_followed(host_dir, dos_name, dos_name);
}

const host_ahead_result *host_ahead_followed(const std::string &host_dir, std::string_view dos_name,
                                             std::string_view host_name)
{
    host_search *s = m.last_search;
    if (s == nullptr)
        return nullptr;
    if (host_dir == s->follow_dir)
        return host_ahead_take(s->follow, host_name);
    // The entry just given, looked up elsewhere: its successors will be too.
    if (host_dir != s->dir && dos_name == s->last) {
        host_ahead_stop(s->follow);
        s->follow_dir = host_dir;
        m.follow_dir = host_dir;
        m.follow_mask = s->mask;
    }
    return nullptr;
}

void host_ahead_spoil_in(const std::string &host_dir)
{
    for (auto &[rec, s] : m.searches) {
        if (s.dir == host_dir)
            host_ahead_spoil_stream(s.ahead);
        if (s.follow_dir == host_dir)
            host_ahead_spoil_stream(s.follow);
    }
}
