// DOS paths resolved to host paths: drive, current directory, '.', '..', 8.3 names looked up
// through the directory cache. DOS '..' is taken on the DOS form (lexically), as DOS does, so
// the host never sees a '..' and no path climbs above its drive's root.
#include "host.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

enum : int { RESOLVE_PATH_NOT_FOUND = 3, RESOLVE_BAD_DRIVE = 15 };

constexpr std::size_t MAX_COMPONENTS = DOS_PATH_SIZE / 2;

char upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool is_separator(char c)
{
    return c == '\\' || c == '/';
}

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
            text[length++] = upper(c);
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

// Follows the link at path, which must lead inside drive; real gets where it leads.
bool follow_link(int drive, const std::string &path, std::string &real, struct stat &st)
{
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf) == nullptr)
        return false;  // dangling, a loop, or unreadable
    real.assign(buf);
    return host_inside_drive(drive, real) && stat(buf, &st) == 0;
}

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
    out.exists = out.is_root = out.is_link = out.trailing_separator = false;

    std::string_view p(dos_path);
    if (p.size() >= DOS_PATH_SIZE)
        return RESOLVE_PATH_NOT_FOUND;
    int drive = dos_get_current_drive();
    if (p.size() >= 2 && p[1] == ':') {
        char letter = upper(p[0]);
        if (letter < 'A' || letter > 'Z')
            return RESOLVE_BAD_DRIVE;
        drive = letter - 64;
        p.remove_prefix(2);
    }
    const std::string *root = host_drive_root(drive);
    const std::string *cur_dos = nullptr;
    const std::string *cur_host = nullptr;
    if (root == nullptr || !host_current_dir(drive, cur_dos, cur_host))
        return RESOLVE_BAD_DRIVE;
    out.drive = drive;
    out.trailing_separator = !p.empty() && is_separator(p.back());

    // Lexical pass over the DOS form. Names taken over from the current directory can be
    // mapped from its host directory, unless a '..' climbs into them.
    static dos_form form;
    form.length = form.count = 0;
    std::size_t kept = 0;  // leading names that are the current directory's own
    if (p.empty() || !is_separator(p.front())) {
        std::string_view cur(*cur_dos);
        std::size_t pos = 1;
        while (pos < cur.size()) {
            std::size_t end = cur.find('\\', pos);
            if (end == std::string_view::npos)
                end = cur.size();
            if (!form.push(cur.substr(pos, end - pos)))
                return RESOLVE_PATH_NOT_FOUND;
            pos = end + 1;
        }
        kept = form.count;
    }
    std::size_t cur_count = kept;
    std::size_t pos = 0;
    while (pos < p.size()) {
        std::size_t end = pos;
        while (end < p.size() && !is_separator(p[end]))
            ++end;
        std::string_view name = p.substr(pos, end - pos);
        pos = end + 1;
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            if (form.count == 0)
                return RESOLVE_PATH_NOT_FOUND;  // above the root, as on DOS
            form.pop();
            if (form.count < kept)
                kept = form.count;
            continue;
        }
        if (!is_valid_83(name) || !form.push(name))
            return RESOLVE_PATH_NOT_FOUND;
    }

    // Host pass: every name but the last must be a directory inside the drive.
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
        return stat(out.host.c_str(), &out.st) == 0 ? 0 : RESOLVE_PATH_NOT_FOUND;
    }
    if (first == form.count) {
        // The current directory itself: its parent is wanted too, so map it from the root.
        first = 0;
        out.host_dir.assign(*root);
    }
    static std::string name;
    static std::string real;
    struct stat lst;
    for (std::size_t i = first; i + 1 < form.count; ++i) {
        if (host_find_entry(out.host_dir, form.name(i), name, lst) != 0)
            return RESOLVE_PATH_NOT_FOUND;
        host_join(out.host_dir, out.host_dir, name);
        if (S_ISLNK(lst.st_mode)) {
            if (!follow_link(drive, out.host_dir, real, lst))
                return RESOLVE_PATH_NOT_FOUND;
            out.host_dir.assign(real);
        }
        if (!S_ISDIR(lst.st_mode))
            return RESOLVE_PATH_NOT_FOUND;
    }

    std::string_view last = form.name(form.count - 1);
    out.dos_dir.assign({static_cast<char>(drive + 64), ':'});
    if (form.count == 1)
        out.dos_dir += '\\';
    else
        out.dos_dir.append(form.text, form.start[form.count - 1] - 1);
    out.dos_name.assign(last);
    if (host_find_entry(out.host_dir, last, out.host_name, lst) != 0) {
        out.host_name.assign(last);
        host_join(out.host, out.host_dir, out.host_name);
        return 0;
    }
    host_join(out.host, out.host_dir, out.host_name);
    if (S_ISLNK(lst.st_mode)) {
        // A link names what it leads to, and only when that lies inside the drive: nothing
        // outside the drives is ever read or written through a DOS path.
        if (!follow_link(drive, out.host, real, lst))
            return RESOLVE_PATH_NOT_FOUND;
        out.is_link = true;
    }
    out.st = lst;
    out.exists = true;
    if (out.trailing_separator && !S_ISDIR(lst.st_mode))
        return RESOLVE_PATH_NOT_FOUND;
    return 0;
}
