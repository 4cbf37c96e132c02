// DOS paths resolved to host paths: drive, current directory, '.', '..', 8.3 names looked up
// through the directory cache. DOS '..' is taken on the DOS form (lexically), as DOS does, so
// the host never sees a '..' and no path climbs above its drive's root.
#include "lookup/state.h"
#include "drives/drives.h"
#include "publish/publish.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t MAX_COMPONENTS = DOS_PATH_SIZE / 2;

// The normalised DOS form: "\A\B\NAME" (empty for the root), with where each name starts.
struct dos_form {
    char text[DOS_PATH_SIZE];
    std::size_t length = 0;
    std::size_t start[MAX_COMPONENTS];
    std::size_t count = 0;
    std::size_t current = 0;  // leading names taken over from the current directory
    std::size_t kept = 0;     // of them, those no '..' has climbed back over

    // false when the name does not fit: "C:" + the form + NUL must fit a DOS path buffer.
    bool push(std::string_view name)
    {
        if (count == MAX_COMPONENTS || 2 + length + 1 + name.size() + 1 > DOS_PATH_SIZE)
            return false;
        text[length++] = '\\';
        start[count++] = length;
        for (char c : name)
            text[length++] = dos_upper(c);
        return true;
    }
    void pop()
    {
        length = start[--count] - 1;
        kept = std::min(kept, count);
    }
    std::string_view name(std::size_t i) const
    {
        std::size_t end = i + 1 < count ? start[i + 1] - 1 : length;
        return {text + start[i], end - start[i]};
    }
};

// Where a path starts: its drive, with that drive's root and current directory.
struct path_start {
    int drive = 0;
    const std::string *root = nullptr;
    const std::string *cur_dos = nullptr;
    const std::string *cur_host = nullptr;
};

// A failure on the way to the last name answers DOS_ERR_PATH_NOT_FOUND, as DOS answers for a
// path it cannot follow; a directory that cannot be searched (EACCES) answers
// DOS_ERR_ACCESS_DENIED, and one the host failed to read says so (host_read_failure).
int way_failure(int error)
{
    host_note_reason(error);
    if (error == EACCES)
        return DOS_ERR_ACCESS_DENIED;
    int failed = host_read_failure(error);
    return failed != 0 ? failed : DOS_ERR_PATH_NOT_FOUND;
}

// Empties out for a new resolution; its strings keep their capacity.
void clear_target(host_target &out)
{
    out.host.clear();
    out.host_dir.clear();
    out.host_name.clear();
    out.dos_dir.clear();
    out.dos_name.clear();
    out.real_dir.clear();
    out.real_name.clear();
    out.dir_fd = out.real_dir_fd = -1;
    out.pending = -1;
    out.exists = out.is_root = out.is_link = out.trailing_separator = out.own_copy = false;
}

// Takes the drive designator off p (none: the current drive). 0 or DOS_ERR_INVALID_DRIVE.
int parse_drive(std::string_view &p, path_start &start)
{
    int drive = dos_get_current_drive();
    if (p.size() >= 2 && p[1] == ':') {
        drive = host_drive_of_letter(p[0]);
        if (drive == 0)
            return DOS_ERR_INVALID_DRIVE;
        p.remove_prefix(2);
    }
    start.drive = drive;
    start.root = host_drive_root(drive);
    if (start.root == nullptr || !host_current_dir(drive, start.cur_dos, start.cur_host))
        return DOS_ERR_INVALID_DRIVE;
    return 0;
}

// The names of the current directory, for a path that does not start at the root.
bool push_current_dir(const std::string &cur_dos, dos_form &form)
{
    std::string_view cur(cur_dos);
    std::size_t pos = 1;
    while (pos < cur.size()) {
        std::size_t end = std::min(cur.find('\\', pos), cur.size());
        if (!form.push(cur.substr(pos, end - pos)))
            return false;
        pos = end + 1;
    }
    form.current = form.kept = form.count;
    return true;
}

// The names of p after them: '.' stays, '..' goes back (lexically, as DOS takes it), every other
// name must be a valid 8.3 name. 0 or DOS_ERR_PATH_NOT_FOUND.
int push_path_names(std::string_view p, dos_form &form)
{
    std::size_t pos = 0;
    while (pos < p.size()) {
        std::size_t end = pos;
        while (end < p.size() && !dos_is_separator(p[end]))
            ++end;
        std::string_view name = p.substr(pos, end - pos);
        bool at_edge = pos == 0 || end >= p.size();
        pos = end + 1;
        if (name.empty() && !at_edge)
            return DOS_ERR_PATH_NOT_FOUND;  // "A\\B": no name between two separators
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            if (form.count == 0)
                return DOS_ERR_PATH_NOT_FOUND;  // above the root, as on DOS
            form.pop();
            continue;
        }
        // "DOCS." is DOCS with an empty extension, as DOS reads it.
        if (name.size() > 1 && name.back() == '.' && name.find('.') == name.size() - 1)
            name.remove_suffix(1);
        if (!is_valid_83(name) || !form.push(name))
            return DOS_ERR_PATH_NOT_FOUND;
    }
    return 0;
}

// The drive's root itself.
int fill_root(const path_start &start, host_target &out)
{
    out.is_root = out.exists = true;
    out.host_dir.assign(*start.root);
    out.host = out.host_dir;
    out.dos_dir.assign({host_drive_letter(start.drive), ':', '\\'});
    out.dir_fd = host_dir_handle(start.drive, out.host_dir);
    if (out.dir_fd < 0 || fstat(out.dir_fd, &out.st) != 0)
        return DOS_ERR_PATH_NOT_FOUND;
    out.real_dir = out.host_dir;
    return 0;
}

// The host directory the host pass starts from, and the first name of form it still maps.
// Names taken over from the current directory are mapped from its host directory, unless a '..'
// climbed into them; so is an absolute path through the current directory (as a walk names its
// files). The current directory itself is mapped from the root: its parent is wanted too.
std::size_t choose_start(const path_start &start, const dos_form &form, std::string &host_dir)
{
    const std::string &cur = *start.cur_dos;
    std::size_t n = cur.size();
    std::size_t first = 0;
    if (form.kept == form.current && form.kept > 0)
        first = form.kept;
    else if (n > 1 && form.length > n && form.text[n] == '\\' &&
             cur.compare(0, n, form.text, n) == 0)
        first = static_cast<std::size_t>(std::count(cur.begin(), cur.end(), '\\'));
    if (first == 0 || first == form.count) {
        host_dir.assign(*start.root);
        return 0;
    }
    host_dir.assign(*start.cur_host);
    return first;
}

// Steps from host_dir into its entry shown as dos_name, which must be a directory or a link to
// one inside the drive. name: scratch for the entry's host name.
int enter_dir(int drive, std::string_view dos_name, std::string &name, std::string &host_dir)
{
    int dir_fd = host_dir_handle(drive, host_dir);
    if (dir_fd < 0)
        return way_failure(errno);
    struct stat lst;
    if (int error = host_find_entry(host_dir, dir_fd, dos_name, name, lst); error != 0)
        return way_failure(error);
    if (!S_ISLNK(lst.st_mode)) {
        if (!S_ISDIR(lst.st_mode))
            return DOS_ERR_PATH_NOT_FOUND;
        host_join(host_dir, host_dir, name);
        return 0;
    }
    std::string &real = lookup_state().scratch_real;
    std::string real_name;
    if (!host_follow_link(drive, host_dir, name, real, real_name, lst) || !S_ISDIR(lst.st_mode))
        return DOS_ERR_PATH_NOT_FOUND;
    if (real_name.empty())
        host_dir.assign(real);
    else
        host_join(host_dir, real, real_name);
    return 0;
}

// Every name of form from first on but the last, each reached through its parent's handle:
// out.host_dir ends as the real directory that holds the last name.
int resolve_dirs(int drive, const dos_form &form, std::size_t first, host_target &out)
{
    std::string &name = lookup_state().scratch_name;
    for (std::size_t i = first; i + 1 < form.count; ++i)
        if (int bad = enter_dir(drive, form.name(i), name, out.host_dir))
            return bad;
    return 0;
}

// The DOS names of the last name's directory ("C:\" in the root, else "C:\A\B") and its own.
void fill_dos_names(int drive, const dos_form &form, host_target &out)
{
    out.dos_dir.assign({host_drive_letter(drive), ':'});
    if (form.count == 1)
        out.dos_dir += '\\';
    else
        out.dos_dir.append(form.text, form.start[form.count - 1] - 1);
    out.dos_name.assign(form.name(form.count - 1));
}

// A link names what it leads to, and only when that lies inside the drive: nothing outside the
// drives is ever read or written through a DOS path. false when it leads out, nowhere, or on
// to another link.
bool follow_last_link(int drive, host_target &out, struct stat &lst)
{
    if (!host_follow_link(drive, out.host_dir, out.host_name, out.real_dir, out.real_name, lst) ||
        S_ISLNK(lst.st_mode))
        return false;
    out.is_link = true;
    if (S_ISDIR(lst.st_mode) && out.real_name.empty())
        out.host.assign(out.real_dir);
    else if (S_ISDIR(lst.st_mode))
        host_join(out.host, out.real_dir, out.real_name);
    else
        out.real_dir_fd = host_dir_handle(drive, out.real_dir);
    return true;
}

// The last name, in out.host_dir: the run's own copy not named yet, an entry (a link followed),
// or none (out then names what a create would make). A source's own copy (copy_name) is found
// by its host name alone, never by a DOS name another entry may show.
int lookup_last(int drive, host_target &out, const std::string *copy_name)
{
    out.real_dir = out.host_dir;
    if (copy_name != nullptr) {
        out.host_name.assign(*copy_name);
        out.own_copy = true;
    }
    // A copy made by this run and not yet given its name is already there for the program.
    if (host_pending_lookup(out)) {
        out.exists = true;
        return 0;
    }
    struct stat lst;
    int error = copy_name != nullptr
                    ? host_copy_status(out, lst)
                    : host_find_entry(out.host_dir, out.dir_fd, out.dos_name, out.host_name, lst);
    if (error == EACCES || host_read_failure(error) != 0)
        host_note_reason(error);
    if (error == EACCES)
        return DOS_ERR_ACCESS_DENIED;  // the directory cannot be searched
    // A directory the host failed to read tells nothing of the entry: taken for missing, it
    // would be created beside the one that is there.
    if (int failed = host_read_failure(error))
        return failed;
    if (error != 0) {
        if (copy_name == nullptr)
            out.host_name.assign(out.dos_name);
        out.real_name = out.host_name;
        host_join(out.host, out.host_dir, out.host_name);
        return 0;
    }
    host_join(out.host, out.host_dir, out.host_name);
    out.real_name = out.host_name;
    if (S_ISLNK(lst.st_mode) && !follow_last_link(drive, out, lst))
        return DOS_ERR_PATH_NOT_FOUND;
    out.st = lst;
    out.exists = true;
    if (out.trailing_separator && !S_ISDIR(lst.st_mode))
        return DOS_ERR_PATH_NOT_FOUND;
    return 0;
}

int resolve(const char *dos_path, host_target &out, bool last);

}  // namespace

void host_join(std::string &out, const std::string &dir, std::string_view name)
{
    if (&out != &dir)
        out.assign(dir);
    if (out.empty() || out.back() != '/')
        out += '/';
    out.append(name);
}

int host_read_failure(int error)
{
    switch (error) {
    case 0:
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case EXDEV:
    case EACCES:
    case EPERM:
        return 0;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
        return host_dos_error(error);
    default:
        return DOS_ERR_READ_FAULT;  // EIO and the like: what was there could not be read
    }
}

// Two passes: a lexical one over the DOS form (drive, current directory, '.', '..', 8.3 names),
// then one on the host from where that form meets it, name by name through handles. Memory
// that runs out on the way fails the resolution as the host's own failure.
int host_resolve(const char *dos_path, host_target &out)
{
    try {
        return resolve(dos_path, out, true);
    } catch (const std::bad_alloc &) {
        clear_target(out);
        return DOS_ERR_NO_MEMORY;
    }
}

int host_resolve_dir(const char *dos_path, host_target &out)
{
    try {
        return resolve(dos_path, out, false);
    } catch (const std::bad_alloc &) {
        clear_target(out);
        return DOS_ERR_NO_MEMORY;
    }
}

namespace {

int resolve(const char *dos_path, host_target &out, bool last)
{
    clear_target(out);
    std::string_view p(dos_path);
    if (p.size() >= DOS_PATH_SIZE)
        return DOS_ERR_PATH_NOT_FOUND;
    path_start start;
    if (int bad = parse_drive(p, start))
        return bad;
    out.drive = start.drive;
    out.trailing_separator = !p.empty() && dos_is_separator(p.back());

    dos_form form;
    bool relative = p.empty() || !dos_is_separator(p.front());
    if (relative && !push_current_dir(*start.cur_dos, form))
        return DOS_ERR_PATH_NOT_FOUND;
    if (int bad = push_path_names(p, form))
        return bad;

    if (form.count == 0)
        return fill_root(start, out);
    std::size_t first = choose_start(start, form, out.host_dir);
    if (int bad = resolve_dirs(start.drive, form, first, out))
        return bad;
    out.dir_fd = host_dir_handle(start.drive, out.host_dir);
    if (out.dir_fd < 0)
        return way_failure(errno);
    fill_dos_names(start.drive, form, out);
    if (!last)
        return 0;
    return lookup_last(start.drive, out, host_copy_name_of(out));
}

}  // namespace

const host_target *host_resolve_once(const char *dos_path, int &result)
{
    if (const host_target *t = host_recall_resolved(dos_path, result))
        return t;
    host_target &t = host_remember_resolved(dos_path);
    result = host_resolve(dos_path, t);
    host_resolved_result(result);
    return &t;
}

int host_open_entry(const host_target &t, int flags)
{
    if (!t.exists || t.is_root) {
        errno = ENOENT;
        return -1;
    }
    int dir_fd = t.is_link ? host_dir_handle(t.drive, t.real_dir) : t.dir_fd;
    const std::string &name = t.is_link ? t.real_name : t.host_name;
    int fd;
    do
        fd = openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    return fd;
}
