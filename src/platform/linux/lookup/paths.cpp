// DOS paths resolved to host paths: drive, current directory, '.', '..', 8.3 names looked up
// through the directory cache. DOS '..' is taken on the DOS form (lexically), as DOS does, so
// the host never sees a '..' and no path climbs above its drive's root.
#include "lookup/state.h"
#include "drives/drives.h"
#include "attrib/attrib.h"
#include "files/files.h"
#include "publish/publish.h"
#include "terminal/terminal.h"
#include "threads/threads.h"

#include <algorithm>
#include <cerrno>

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

    bool push(std::string_view name)
    {
        // "C:" + the form + NUL must fit a DOS path buffer.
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
    }
    std::string_view name(std::size_t i) const
    {
        std::size_t end = i + 1 < count ? start[i + 1] - 1 : length;
        return {text + start[i], end - start[i]};
    }
};

}  // namespace

void host_join(std::string &out, const std::string &dir, std::string_view name)
{
    if (&out != &dir)
        out.assign(dir);
    if (out.empty() || out.back() != '/')
        out += '/';
    out.append(name);
}

int host_resolve(const char *dos_path, host_target &out)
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
    out.exists = out.is_root = out.is_link = out.trailing_separator = false;

    std::string_view p(dos_path);
    if (p.size() >= DOS_PATH_SIZE)
        return DOS_ERR_PATH_NOT_FOUND;
    int drive = dos_get_current_drive();
    if (p.size() >= 2 && p[1] == ':') {
        char letter = dos_upper(p[0]);
        if (letter < 'A' || letter > 'Z')
            return DOS_ERR_INVALID_DRIVE;
        drive = letter - 64;
        p.remove_prefix(2);
    }
    const std::string *root = host_drive_root(drive);
    const std::string *cur_dos = nullptr;
    const std::string *cur_host = nullptr;
    if (root == nullptr || !host_current_dir(drive, cur_dos, cur_host))
        return DOS_ERR_INVALID_DRIVE;
    out.drive = drive;
    out.trailing_separator = !p.empty() && dos_is_separator(p.back());

    // Lexical pass over the DOS form. Names taken over from the current directory can be
    // mapped from its host directory, unless a '..' climbs into them.
    dos_form form;
    std::size_t kept = 0;  // leading names that are the current directory's own
    if (p.empty() || !dos_is_separator(p.front())) {
        std::string_view cur(*cur_dos);
        std::size_t pos = 1;
        while (pos < cur.size()) {
            std::size_t end = cur.find('\\', pos);
            if (end == std::string_view::npos)
                end = cur.size();
            if (!form.push(cur.substr(pos, end - pos)))
                return DOS_ERR_PATH_NOT_FOUND;
            pos = end + 1;
        }
        kept = form.count;
    }
    std::size_t cur_count = kept;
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
            if (form.count < kept)
                kept = form.count;
            continue;
        }
        // "DOCS." is DOCS with an empty extension, as DOS reads it.
        if (name.size() > 1 && name.back() == '.' && name.find('.') == name.size() - 1)
            name.remove_suffix(1);
        if (!is_valid_83(name) || !form.push(name))
            return DOS_ERR_PATH_NOT_FOUND;
    }

    // Host pass: every name but the last must be a directory inside the drive, each reached
    // through its parent's handle.
    std::size_t first = 0;
    if (kept == cur_count && kept > 0) {
        out.host_dir.assign(*cur_host);
        first = kept;
    } else if (std::size_t n = cur_dos->size();
               n > 1 && form.length > n && form.text[n] == '\\' &&
               cur_dos->compare(0, n, form.text, n) == 0) {
        // An absolute path through the current directory (as a walk names its files) starts
        // from it too, as a relative one does.
        out.host_dir.assign(*cur_host);
        first = static_cast<std::size_t>(std::count(cur_dos->begin(), cur_dos->end(), '\\'));
    } else {
        out.host_dir.assign(*root);
    }
    if (form.count == 0) {
        out.is_root = out.exists = true;
        out.host = out.host_dir;
        out.dos_dir.assign({static_cast<char>(drive + 64), ':', '\\'});
        out.dir_fd = host_dir_handle(drive, out.host_dir);
        if (out.dir_fd < 0 || fstat(out.dir_fd, &out.st) != 0)
            return DOS_ERR_PATH_NOT_FOUND;
        out.real_dir = out.host_dir;
        return 0;
    }
    if (first == form.count) {
        // The current directory itself: its parent is wanted too, so map it from the root.
        first = 0;
        out.host_dir.assign(*root);
    }
    std::string &name = lookup_state().scratch_name;
    struct stat lst;
    for (std::size_t i = first; i + 1 < form.count; ++i) {
        int dir_fd = host_dir_handle(drive, out.host_dir);
        if (dir_fd < 0 || host_find_entry(out.host_dir, dir_fd, form.name(i), name, lst) != 0)
            return errno == EACCES ? DOS_ERR_ACCESS_DENIED : DOS_ERR_PATH_NOT_FOUND;
        if (S_ISLNK(lst.st_mode)) {
            std::string &real = lookup_state().scratch_real;
            std::string real_name;
            if (!host_follow_link(drive, out.host_dir, name, real, real_name, lst) ||
                !S_ISDIR(lst.st_mode))
                return DOS_ERR_PATH_NOT_FOUND;
            if (real_name.empty())
                out.host_dir.assign(real);
            else
                host_join(out.host_dir, real, real_name);
        } else {
            if (!S_ISDIR(lst.st_mode))
                return DOS_ERR_PATH_NOT_FOUND;
            host_join(out.host_dir, out.host_dir, name);
        }
    }
    out.dir_fd = host_dir_handle(drive, out.host_dir);
    if (out.dir_fd < 0)
        return DOS_ERR_PATH_NOT_FOUND;

    std::string_view last = form.name(form.count - 1);
    out.dos_dir.assign({static_cast<char>(drive + 64), ':'});
    if (form.count == 1)
        out.dos_dir += '\\';
    else
        out.dos_dir.append(form.text, form.start[form.count - 1] - 1);
    out.dos_name.assign(last);
    out.real_dir = out.host_dir;
    // A copy made by this run and not yet given its name is already there for the program.
    if (host_pending_lookup(out)) {
        out.exists = true;
        return 0;
    }
    if (host_find_entry(out.host_dir, out.dir_fd, last, out.host_name, lst) != 0) {
        if (errno == EACCES)
            return DOS_ERR_ACCESS_DENIED;  // the directory cannot be searched
        out.host_name.assign(last);
        out.real_name = out.host_name;
        host_join(out.host, out.host_dir, out.host_name);
        return 0;
    }
    host_join(out.host, out.host_dir, out.host_name);
    out.real_name = out.host_name;
    if (S_ISLNK(lst.st_mode)) {
        // A link names what it leads to, and only when that lies inside the drive: nothing
        // outside the drives is ever read or written through a DOS path.
        if (!host_follow_link(drive, out.host_dir, out.host_name, out.real_dir, out.real_name,
                              lst) ||
            S_ISLNK(lst.st_mode))
            return DOS_ERR_PATH_NOT_FOUND;
        out.is_link = true;
        if (S_ISDIR(lst.st_mode) && out.real_name.empty())
            out.host.assign(out.real_dir);
        else if (S_ISDIR(lst.st_mode))
            host_join(out.host, out.real_dir, out.real_name);
        else
            out.real_dir_fd = host_dir_handle(drive, out.real_dir);
    }
    out.st = lst;
    out.exists = true;
    if (out.trailing_separator && !S_ISDIR(lst.st_mode))
        return DOS_ERR_PATH_NOT_FOUND;
    return 0;
}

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
    if (!t.exists || t.is_root)
        return -1;
    int dir_fd = t.is_link ? host_dir_handle(t.drive, t.real_dir) : t.dir_fd;
    const std::string &name = t.is_link ? t.real_name : t.host_name;
    int fd;
    do
        fd = openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    return fd;
}
