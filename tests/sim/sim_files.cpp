// The simulated machine's disk services: search, attributes, status, directories, files, free
// space.
#include <algorithm>
#include <cstring>
#include <vector>

#include "sim_state.h"

using namespace sim;

// The reasons a host gives, in the words of Linux.
static const char PERMISSION_DENIED[] = "Permission denied";
static const char NO_SUCH_FILE[] = "No such file or directory";
static const char NO_SPACE[] = "No space left on device";
static const char INPUT_OUTPUT[] = "Input/output error";
static const char IS_A_DIRECTORY[] = "Is a directory";
static const char NOT_A_DIRECTORY[] = "Not a directory";

// A call that begins something forgets the reason of the one before (dos_failure_reason).
static void begin_call()
{
    the_machine().reason = nullptr;
}

// The failure result, its reason noted unless one was since the last beginning.
template <typename Result>
static Result failed_for(const char *why, Result result)
{
    if (the_machine().reason == nullptr)
        the_machine().reason = why;
    return result;
}

// A path the program hands to a service: one of DOS_PATH_SIZE bytes or more is refused whole, as
// the host refuses it, even where it would name an entry.
static bool parse_service_path(const char *path, parsed_path &out)
{
    return std::strlen(path) < DOS_PATH_SIZE && parse_path(path, out);
}

// --- Search ----------------------------------------------------------------------------------

static find_record record_of(const node &n, const char *name)
{
    find_record rec{};
    rec.attrib = static_cast<std::uint8_t>(n.attrib);
    rec.date = n.stamp.date;
    rec.time = n.stamp.time;
    rec.size = static_cast<std::uint32_t>(n.data.size());
    // The record starts zeroed and at most DOS_NAME_SIZE - 1 characters are copied, so the name
    // always ends in a zero.
    std::strncpy(rec.name, name, DOS_NAME_SIZE - 1);
    return rec;
}

// The label as the system shows it: up to 8 characters as they are, longer ones like a file
// name, 8 characters, a dot and the rest.
static std::string presented_label(const std::string &label)
{
    // Anything past 11 characters is dropped. "BACKUPDISK1" becomes "BACKUPDI.SK1".
    std::string shown = label.substr(0, 11);
    if (shown.size() <= 8)
        return shown;
    return shown.substr(0, 8) + '.' + shown.substr(8);
}

// Collects all matches at once. dos_find_next walks this copy, so files created or deleted during
// a search do not change what it returns.
static std::vector<find_record> search_entries(const parsed_path &p, std::uint16_t mask)
{
    std::vector<find_record> found;
    const std::string &pattern = p.name;
    if (pattern.empty())
        return found;
    // With the volume bit set only the label is looked for, and only in the root; files and
    // directories are never added, whatever other bits the mask has.
    if ((mask & ATTR_VOLUME) != 0) {
        const auto &label = p.drive->label;
        if (p.dir == p.drive->root.get() && label) {
            std::string shown = presented_label(*label);
            if (dos_name_matches(pattern, shown)) {
                find_record rec{};
                rec.attrib = ATTR_VOLUME;
                std::strncpy(rec.name, shown.c_str(), DOS_NAME_SIZE - 1);
                found.push_back(rec);
            }
        }
        return found;
    }
    const std::uint16_t excluding = ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIRECTORY;
    // A root has no "." or ".." entries. In other directories both take the stamp of the directory
    // being searched, even "..", and come before its children.
    if ((mask & ATTR_DIRECTORY) != 0 && p.dir->parent != nullptr) {
        for (const char *dots : {".", ".."})
            if (dos_name_matches(pattern, dots)) {
                find_record rec = record_of(*p.dir, dots);
                rec.attrib = ATTR_DIRECTORY;
                rec.size = 0;
                found.push_back(rec);
            }
    }
    // Sorting works on a list of pointers, so the directory keeps its own order, the one in which
    // entries were added.
    std::vector<node *> kids;
    for (auto &child : p.dir->children)
        kids.push_back(child.get());
    if (the_machine().listing == order::sorted)
        std::stable_sort(kids.begin(), kids.end(),
                         [](node *a, node *b) { return a->name < b->name; });
    for (node *child : kids) {
        // An entry is skipped when it has a hidden, system or directory bit that the mask does not
        // ask for. A hidden file is left out with mask 0 and found with ATTR_HIDDEN; read-only and
        // archive bits never hide an entry.
        if ((child->attrib & excluding & ~mask) != 0)
            continue;
        if (dos_name_matches(pattern, child->name))
            found.push_back(record_of(*child, child->name.c_str()));
    }
    return found;
}

static node *named_entry(const char *path);

// The directory a pattern searches, when it is one that may not be listed: entered or not, its
// entries cannot be read (the host's mode-700 and mode-711 directories).
static bool closed_to_listing(const char *pattern)
{
    // Cuts the pattern down to its directory: "C:\DOCS\*.*" gives "C:\DOCS", "C:\*.*" gives "C:\",
    // "C:*.*" gives "C:." and "*.*" gives ".". The added dot matters, since a bare "C:" names no
    // entry.
    std::string dir(pattern);
    std::size_t cut = dir.find_last_of("\\/");
    if (cut == std::string::npos)
        dir = dir.size() >= 2 && dir[1] == ':' ? dir.substr(0, 2) + "." : ".";
    else
        dir.erase(cut == 0 || (cut == 2 && dir[1] == ':') ? cut + 1 : cut);  // a root keeps its '\'
    node *n = named_entry(dir.c_str());
    // A directory that does not exist counts as not closed, which leaves the caller to report the
    // bad path with its own code.
    return n != nullptr && (n->locked || n->unlisted);
}

int dos_find_first(const char *pattern, std::uint16_t mask, find_record *rec)
{
    call_hook("find_first", pattern);
    machine &m = the_machine();
    begin_call();
    m.searches.erase(rec);
    if ((mask & ATTR_VOLUME) == 0 && closed_to_listing(pattern))
        return failed_for(PERMISSION_DENIED, DOS_ERR_ACCESS_DENIED);
    parsed_path p;
    // A pattern ending in "." or ".." looks for that entry in the directory before it, as any
    // other name would be looked for, rather than naming the directory itself.
    std::string_view last = last_component(pattern);
    if (last == "." || last == "..") {
        std::string dir_part(pattern, static_cast<std::size_t>(last.data() - pattern));
        if (!parse_service_path(dir_part.c_str(), p))
            return DOS_ERR_PATH_NOT_FOUND;
        p.name = last;
    } else if (!parse_service_path(pattern, p)) {
        return DOS_ERR_PATH_NOT_FOUND;
    }
    search_state state{search_entries(p, mask), 0};
    if (state.entries.empty())
        return DOS_ERR_NO_MORE_FILES;
    *rec = state.entries[0];
    state.next = 1;
    if (state.next < state.entries.size())
        m.searches[rec] = std::move(state);
    else
        m.searches[rec] = search_state{};  // one entry: the next call says "no more"
    return 0;
}

int dos_find_next(find_record *rec)
{
    machine &m = the_machine();
    begin_call();
    auto it = m.searches.find(rec);
    if (it == m.searches.end())
        return DOS_ERR_NO_MORE_FILES;
    search_state &state = it->second;
    if (state.next >= state.entries.size()) {
        m.searches.erase(it);
        return DOS_ERR_NO_MORE_FILES;
    }
    *rec = state.entries[state.next++];
    return 0;
}

// --- Attributes and status -------------------------------------------------------------------

static node *named_entry(const char *path)
{
    parsed_path p;
    if (!parse_service_path(path, p))
        return nullptr;
    node *n = entry_of(p);
    if (n != nullptr && p.names_dir && !n->is_dir())
        return nullptr;
    return n;
}

int dos_get_attributes(const char *path, std::uint16_t *attrib)
{
    call_hook("get_attributes", path);
    node *n = named_entry(path);
    if (n == nullptr)
        return DOS_ERR_FILE_NOT_FOUND;
    *attrib = n->attrib;
    return 0;
}

int dos_set_attributes(const char *path, std::uint16_t attrib)
{
    call_hook("set_attributes", path);
    begin_call();
    node *n = named_entry(path);
    if (n == nullptr || n->parent == nullptr)
        return DOS_ERR_FILE_NOT_FOUND;
    if (n->attributes_fixed)
        return failed_for(PERMISSION_DENIED, DOS_ERR_ACCESS_DENIED);
    // Nothing becomes a label, and a file cannot become a directory.
    if ((attrib & ATTR_VOLUME) != 0 || ((attrib & ATTR_DIRECTORY) != 0 && !n->is_dir()))
        return DOS_ERR_ACCESS_DENIED;
    n->attrib = static_cast<std::uint16_t>((attrib & 0x27) | (n->attrib & ATTR_DIRECTORY));
    log_change(change_kind::attrib_set, n);
    return 0;
}

bool dos_exists(const char *path)
{
    call_hook("exists", path);
    return named_entry(path) != nullptr;
}

// The simulated media keep DOS stamps alone.
int dos_source_newer(const char *, const char *)
{
    return DOS_NEWER_BY_STAMP;
}

// The simulated names are DOS names: every copy is kept under its target's.
int dos_copy_source(const char *, const char *)
{
    return 0;
}

// Accepts directories but not a root. The date goes in the upper 16 bits and the time in the
// lower, so a later stamp gives a larger number.
int dos_file_status(const char *path, std::uint32_t *size, std::uint32_t *time_value)
{
    call_hook("file_status", path);
    node *n = named_entry(path);
    if (n == nullptr || n->parent == nullptr)
        return DOS_ERR_FILE_NOT_FOUND;
    *size = static_cast<std::uint32_t>(n->data.size());
    *time_value = std::uint32_t{n->stamp.date} << 16 | n->stamp.time;
    return 0;
}

// --- Free space, drives, directories ---------------------------------------------------------

static drive_state *drive_number(int drive)
{
    if (drive == 0)
        return drive_of(the_machine().current);
    if (drive < 1 || drive > 26)
        return nullptr;
    return drive_of(static_cast<char>('A' + drive - 1));
}

int dos_get_free_space(int drive, std::uint16_t *avail_clusters, std::uint16_t *total_clusters,
                       std::uint16_t *sectors_per_cluster, std::uint16_t *bytes_per_sector)
{
    drive_state *d = drive_number(drive);
    if (d == nullptr)
        return DOS_ERR_INVALID_DRIVE;
    *avail_clusters = static_cast<std::uint16_t>(d->free_clusters());
    *total_clusters = d->geometry.total_clusters;
    *sectors_per_cluster = d->geometry.sectors_per_cluster;
    *bytes_per_sector = d->geometry.bytes_per_sector;
    return 0;
}

int dos_get_current_drive()
{
    return the_machine().current - 'A' + 1;
}

int dos_get_current_dir(int drive, char *buf, std::size_t size)
{
    drive_state *d = drive_number(drive);
    if (d == nullptr)
        return DOS_ERR_INVALID_DRIVE;
    std::string path = full_path(d->cwd);
    // The final zero must fit too: "C:\DOCS" has 7 characters and needs 8 bytes. Nothing is
    // written to the buffer when it does not fit.
    if (path.size() + 1 > size)
        return 1;  // does not fit: DOS has no code for it
    std::memcpy(buf, path.c_str(), path.size() + 1);
    return 0;
}

int dos_change_dir(const char *path)
{
    call_hook("change_dir", path);
    begin_call();
    node *n = named_entry(path);
    if (n != nullptr && n->is_dir() && n->locked)
        return failed_for(PERMISSION_DENIED, DOS_ERR_PATH_NOT_FOUND);
    if (n == nullptr || !n->is_dir())
        return DOS_ERR_PATH_NOT_FOUND;
    drive_of(n->drive)->cwd = n;
    return 0;
}

// --- Files -----------------------------------------------------------------------------------

static int new_handle(std::shared_ptr<node> file, bool writing)
{
    machine &m = the_machine();
    int handle = m.next_handle++;
    // The handle shares ownership of the file, so a file deleted while open can still be read or
    // written until it is closed. Numbers only go up, so a closed handle is not mistaken for a
    // newer one.
    m.handles[handle] = open_file{std::move(file), writing, false, 0};
    return handle;
}

// Finds the owning pointer in the parent's list. The entry must have a parent; the callers have
// ruled out directories, and so the root, before they get here.
static std::shared_ptr<node> shared_of(node *n)
{
    for (auto &child : n->parent->children)
        if (child.get() == n)
            return child;
    return nullptr;
}

// A file named with a closing separator ("NOTES.TXT\\").
static bool ends_in_a_file(const char *path)
{
    std::string p = path;
    if (p.size() < 2 || !dos_is_separator(p.back()))
        return false;
    p.pop_back();
    node *n = named_entry(p.c_str());
    return n != nullptr && !n->is_dir();
}

int dos_open_read(const char *path)
{
    call_hook("open_read", path);
    begin_call();
    node *n = named_entry(path);
    if (n == nullptr)
        return failed_for(ends_in_a_file(path) ? NOT_A_DIRECTORY : NO_SUCH_FILE, -1);
    if (n->is_dir())
        return failed_for(IS_A_DIRECTORY, -1);
    return new_handle(shared_of(n), false);
}

static void cut(node *n, change_kind kind)
{
    // resize gives the file's clusters back to the drive, so they count as free for the writes
    // that follow.
    resize(n, 0);
    n->stamp = the_machine().clock;
    n->attrib |= ATTR_ARCHIVE;
    log_change(kind, n);
}

int dos_open_write_truncate(const char *path)
{
    call_hook("open_write_truncate", path);
    begin_call();
    node *n = named_entry(path);
    if (n == nullptr)
        return failed_for(NO_SUCH_FILE, -1);
    if (n->is_dir())
        return failed_for(IS_A_DIRECTORY, -1);
    if ((n->attrib & ATTR_READ_ONLY) != 0)
        return failed_for(PERMISSION_DENIED, -1);
    cut(n, change_kind::truncated);
    return new_handle(shared_of(n), true);
}

int dos_create(const char *path)
{
    call_hook("create", path);
    begin_call();
    parsed_path p;
    std::size_t len = std::strlen(path);
    if (len > 2 && dos_is_separator(path[len - 1]))
        return failed_for(IS_A_DIRECTORY, -1);  // as Linux answers a create of "NEW/"
    if (!parse_service_path(path, p)) {
        // A directory missing on the way, on a drive that is there, is named as the host names
        // it; a bad drive, a path too long or one above the root have no such words.
        bool drive_known = path[0] == '\0' || path[1] != ':' || drive_of(path[0]) != nullptr;
        bool missing = drive_known && len < DOS_PATH_SIZE && std::strstr(path, "..") == nullptr;
        return missing ? failed_for(NO_SUCH_FILE, -1) : -1;
    }
    if (p.names_dir && !p.bare)
        return failed_for(IS_A_DIRECTORY, -1);
    if (p.name.empty() || p.names_dir || !is_valid_83(p.name))
        return -1;
    node *n = child_named(p.dir, p.name);
    if (n != nullptr) {
        if (n->is_dir())
            return failed_for(IS_A_DIRECTORY, -1);
        if ((n->attrib & ATTR_READ_ONLY) != 0)
            return failed_for(PERMISSION_DENIED, -1);
        n->attrib = 0;
        cut(n, change_kind::truncated);
        return new_handle(shared_of(n), true);
    }
    auto file = std::make_shared<node>();
    file->name = p.name;
    file->parent = p.dir;
    file->drive = p.drive->letter;
    file->stamp = the_machine().clock;
    file->attrib = ATTR_ARCHIVE;
    p.dir->children.push_back(file);
    log_change(change_kind::created, file.get());
    return new_handle(file, true);
}

static open_file *handle_of(int handle)
{
    machine &m = the_machine();
    auto it = m.handles.find(handle);
    return it == m.handles.end() ? nullptr : &it->second;
}

// A read and a write of any size: the 16-bit services and the copy between handles share them,
// so every fault the machine stages meets both. NO_BYTES: the call failed.
constexpr std::size_t NO_BYTES = ~std::size_t{0};

static std::size_t read_bytes(open_file *f, void *buf, std::size_t count)
{
    machine &clocked = the_machine();
    if (clocked.slow_after != 0 && ++clocked.reads_timed > clocked.slow_after)
        clocked.clock_ms += clocked.slow_read_ms;
    else
        clocked.clock_ms += clocked.read_ms;
    const node &n = *f->file;
    std::size_t size = n.data.size();
    std::size_t end = std::min<std::size_t>(size, std::size_t{f->pos} + count);
    if (n.read_fails_after) {
        std::size_t limit = *n.read_fails_after;
        if (f->pos >= limit) {
            if (f->pos < size)
                return failed_for(INPUT_OUTPUT, NO_BYTES);
        } else {
            end = std::min(end, limit);  // a short read up to the bad spot
        }
    }
    std::size_t got = end > f->pos ? end - f->pos : 0;
    std::memcpy(buf, n.data.data() + f->pos, got);
    f->pos += static_cast<std::uint32_t>(got);
    return got;
}

static std::size_t write_bytes(open_file *f, const void *buf, std::size_t count)
{
    node &n = *f->file;
    std::size_t want_end = std::size_t{f->pos} + count;
    std::size_t room_end = want_end;
    drive_state *d = drive_of(n.drive);
    if (n.attached && d != nullptr && want_end > n.data.size()) {
        // The file may grow into its own last cluster and into every free one.
        std::size_t bytes = d->cluster_bytes();
        std::size_t held = (n.data.size() + bytes - 1) / bytes;
        room_end = std::min(want_end, (held + d->free_clusters()) * bytes);
    }
    if (room_end <= f->pos && count > 0)
        return failed_for(NO_SPACE, NO_BYTES);  // the disk is full
    std::size_t put = room_end - f->pos;
    if (put < count)
        failed_for(NO_SPACE, 0);
    if (room_end > n.data.size())
        resize(&n, room_end);
    std::memcpy(n.data.data() + f->pos, buf, put);
    f->pos += static_cast<std::uint32_t>(put);
    n.stamp = the_machine().clock;
    n.attrib |= ATTR_ARCHIVE;
    if (!f->written && n.attached)
        log_change(change_kind::written, &n);
    f->written = true;
    return put;
}

std::uint16_t dos_read(int handle, void *buf, std::uint16_t count)
{
    // The check comes before the handle is looked at, so a call that is refused counts as well.
    check_interrupt(CHECK_FILE_READ);
    open_file *f = handle_of(handle);
    // A count equal to DOS_IO_FAILED is refused, since a full read of that size could not be told
    // from a failure.
    if (f == nullptr || f->writing || count == DOS_IO_FAILED)
        return DOS_IO_FAILED;
    std::size_t got = read_bytes(f, buf, count);
    return got == NO_BYTES ? DOS_IO_FAILED : static_cast<std::uint16_t>(got);
}

std::uint16_t dos_write(int handle, const void *buf, std::uint16_t count)
{
    check_interrupt(CHECK_FILE_WRITE);
    open_file *f = handle_of(handle);
    if (f == nullptr || !f->writing || count == DOS_IO_FAILED)
        return DOS_IO_FAILED;
    std::size_t put = write_bytes(f, buf, count);
    return put == NO_BYTES ? DOS_IO_FAILED : static_cast<std::uint16_t>(put);
}

// A read of count bytes and a write of what it gave, checks and faults included.
int dos_copy_between(int from, int to, std::uint32_t count, std::uint32_t *got,
                     std::uint32_t *put)
{
    *got = *put = 0;
    open_file *source = handle_of(from);
    open_file *target = handle_of(to);
    std::optional<std::uint32_t> &left = the_machine().copies_left;
    // An empty copies_left sets no limit. After refuse_copies_between(2) two calls go through and
    // the third is refused. A refusal comes before the interrupt checks and moves no position, so
    // the caller can still copy with dos_read and dos_write.
    if (source == nullptr || source->writing || target == nullptr || !target->writing ||
        (left && *left == 0))
        return DOS_COPY_REFUSED;
    // The call is counted here, before the read, so one whose read fails uses up its turn too.
    if (left)
        --*left;
    check_interrupt(CHECK_FILE_READ);
    std::vector<char> bytes(count);
    std::size_t read = read_bytes(source, bytes.data(), count);
    if (read == NO_BYTES)
        return DOS_COPY_READ_FAILED;
    *got = static_cast<std::uint32_t>(read);
    // At the end of the file nothing is written and no write check is made; the caller sees the
    // end as a got of 0.
    if (read == 0)
        return DOS_COPY_MOVED;
    check_interrupt(CHECK_FILE_WRITE);
    // The source has already moved on by got bytes. A full disk shows as put smaller than got, not
    // as a different return value.
    std::size_t written = write_bytes(target, bytes.data(), read);
    *put = written == NO_BYTES ? 0 : static_cast<std::uint32_t>(written);
    return DOS_COPY_MOVED;
}

int dos_close(int handle)
{
    return the_machine().handles.erase(handle) == 1 ? 0 : DOS_ERR_INVALID_HANDLE;
}

int dos_delete(const char *path)
{
    call_hook("delete", path);
    // A directory, however it is named (a root, a closing separator), is not deleted: access
    // denied, as for a read-only file.
    node *n = named_entry(path);
    if (n == nullptr)
        return DOS_ERR_FILE_NOT_FOUND;
    if (n->is_dir() || (n->attrib & ATTR_READ_ONLY) != 0)
        return DOS_ERR_ACCESS_DENIED;
    // The log needs the entry alive and in its place to build the path. detach may free it when no
    // handle holds it, so this order cannot be turned round.
    log_change(change_kind::deleted, n);
    detach(n);
    return 0;
}

int dos_get_file_time(int handle, std::uint16_t *date, std::uint16_t *time)
{
    open_file *f = handle_of(handle);
    if (f == nullptr)
        return DOS_ERR_INVALID_HANDLE;
    *date = f->file->stamp.date;
    *time = f->file->stamp.time;
    return 0;
}

int dos_set_file_time(int handle, std::uint16_t date, std::uint16_t time)
{
    open_file *f = handle_of(handle);
    if (f == nullptr)
        return DOS_ERR_INVALID_HANDLE;
    if (the_machine().stamps_fail)
        return failed_for(INPUT_OUTPUT, DOS_ERR_ACCESS_DENIED);
    f->file->stamp = {date, time};
    if (f->file->attached)
        log_change(change_kind::stamp_set, f->file.get());
    return 0;
}

// The simulated machine learns nothing by writing: a listing changes nothing there anyway.
void dos_set_list_only(bool) {}

void dos_set_verify(bool on)
{
    the_machine().verify = on;
}

int dos_disk_reset()
{
    ++the_machine().disk_resets;
    return 0;
}

std::uint32_t dos_lost_copies()
{
    return 0;
}

const char *dos_failure_reason()
{
    const char *why = the_machine().reason;
    the_machine().reason = nullptr;
    return why;
}

// The simulated disk loses no copy once written, so a copy's line ends as made.
void dos_end_copy_line(const char *done, const char *)
{
    dos_printf(DOS_STDOUT, "%s\n", done);
}
