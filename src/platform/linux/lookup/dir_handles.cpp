// Reaching host directories beneath a drive's root without ever leaving it: their handles, and
// links followed by the program itself.
//
// Every host directory the program works in is reached as an O_PATH handle opened relative to
// its parent's handle, one name at a time, never following a link (O_NOFOLLOW): a path that
// another process swaps between our look and our use cannot lead us out of a drive, since no
// name is ever looked up again from the top. Links are followed here, by the program, one step
// at a time and only while their text leads inside the drive. Handles are kept in a small cache
// keyed by the directory's real host path; a directory renamed by another process while we hold
// it is followed to where it went, as any open directory is.
#include "lookup/state.h"
#include "drives/drives.h"
#include "threads/threads.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int MAX_LINKS = 40;  // as the kernel's own walk

host_lookup_part &m = lookup_state();

// The cache is cleared whole when full: every handle handed out is used before the next
// resolution starts, so nothing borrowed outlives a clear.
//
// Not the door host_forget: no entry changed. What hangs on the handles goes (the remembered
// resolutions hold them; a path opened again may be another directory than the one read ahead),
// while what is remembered of entries stays: forgetting the stored attributes here would make a
// walk's second pass over a directory read them all again.
void clear_handles()
{
    host_forget_lookups();
    host_ahead_spoil();
    for (auto &[path, fd] : m.dir_handles)
        ::close(fd);
    m.dir_handles.clear();
}

void split(std::string_view text, std::vector<std::string> &out)
{
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('/', pos);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > pos)
            out.emplace_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
}

std::string path_of(const std::string &root, const std::vector<std::string> &names,
                    std::size_t count)
{
    std::string path = root;
    for (std::size_t i = 0; i < count; ++i)
        host_join(path, path, names[i]);
    return path;
}

// A walk beneath a drive's root, one name at a time.
struct walk_state {
    int drive;
    const std::string &root;
    std::vector<std::string> names;  // still to take from next on, relative to where done leads
    std::size_t next = 0;
    std::vector<std::string> done;   // real directories so far, below the root
    int links = MAX_LINKS;           // links left for the budget
};

// "." stays where it is, ".." goes back one directory; false above the drive's root.
bool take_dots(walk_state &w, const std::string &name)
{
    if (name == "..") {
        if (w.done.empty())
            return false;
        w.done.pop_back();
    }
    ++w.next;
    return true;
}

// Puts the names of the link name's text (name is in the directory of dir_fd) in its place, and
// the names after it behind them; a text that starts with '/' starts again from the root. false
// when the budget is spent, the text cannot be read, or it leads out of the drive.
bool expand_link(walk_state &w, int dir_fd, const std::string &name)
{
    if (--w.links < 0)
        return false;
    char text[PATH_MAX];
    ssize_t n = readlinkat(dir_fd, name.c_str(), text, sizeof text - 1);
    if (n <= 0)
        return false;
    std::string_view target(text, static_cast<std::size_t>(n));
    std::vector<std::string> rest;
    if (target[0] == '/') {
        std::string_view inside;
        if (!host_below_root(w.root, target, inside))
            return false;  // leads out of the drive
        w.done.clear();
        split(inside, rest);
    } else {
        split(target, rest);
    }
    rest.insert(rest.end(), w.names.begin() + static_cast<std::ptrdiff_t>(w.next) + 1,
                w.names.end());
    w.names = std::move(rest);
    w.next = 0;
    return true;
}

// Out of names: the walk ended in a directory (a link to ".", ".." or a directory above). It is
// named by its parent and its name, or, for the drive's root, by itself with no name.
bool finish_at_directory(walk_state &w, std::string &real_dir, std::string &real_name,
                         struct stat &st)
{
    std::string path = path_of(w.root, w.done, w.done.size());
    int fd = host_dir_handle(w.drive, path);
    if (fd < 0 || fstat(fd, &st) != 0)
        return false;
    if (w.done.empty()) {
        real_dir = std::move(path);
        real_name.clear();
        return true;
    }
    real_dir = path_of(w.root, w.done, w.done.size() - 1);
    real_name = w.done.back();
    return true;
}

// Takes w's names one at a time. Every name but the last must lead to a directory; the last may
// be anything but a link (which is followed): real_dir and real_name then tell where it is and
// st its status.
bool walk(walk_state &w, std::string &real_dir, std::string &real_name, struct stat &st)
{
    while (w.next < w.names.size()) {
        const std::string &name = w.names[w.next];
        if (name == "." || name == "..") {
            if (!take_dots(w, name))
                return false;
            continue;
        }
        std::string dir = path_of(w.root, w.done, w.done.size());
        int dir_fd = host_dir_handle(w.drive, dir);
        struct stat lst;
        if (dir_fd < 0 || fstatat(dir_fd, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        if (S_ISLNK(lst.st_mode)) {
            if (!expand_link(w, dir_fd, name))
                return false;
            continue;
        }
        if (w.next + 1 == w.names.size()) {
            real_dir = std::move(dir);
            real_name = name;
            st = lst;
            return true;
        }
        if (!S_ISDIR(lst.st_mode))
            return false;
        w.done.push_back(name);
        ++w.next;
    }
    return finish_at_directory(w, real_dir, real_name, st);
}

// The handle of path, a directory below a drive's root whose parent (on the way) is opened by
// the same rule.
int open_dir_handle(int drive, const std::string &path)
{
    if (auto it = m.dir_handles.find(path); it != m.dir_handles.end())
        return it->second;
    const std::string *root = host_drive_root(drive);
    std::string_view rest;
    if (root == nullptr || !host_below_root(*root, path, rest)) {
        errno = EXDEV;  // no handle is ever made outside the drive
        return -1;
    }
    if (rest.empty())
        return host_root_handle(drive);
    std::size_t cut = path.rfind('/');
    std::string_view name = std::string_view(path).substr(cut + 1);
    std::string parent_path = cut == 0 ? std::string("/") : path.substr(0, cut);
    int parent = open_dir_handle(drive, parent_path);
    if (parent < 0)
        return -1;
    std::string leaf(name);
    int fd = openat(parent, leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && batch_waiting()) {
        // The copies waiting for their names hold descriptors; naming them changes no handle.
        batch_publish();
        fd = openat(parent, leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0)
        return -1;
    // parent may be closed by the clear: it is not used again.
    if (m.dir_handles.size() >= host_budgets().dir_handles)
        clear_handles();
    try {
        m.dir_handles.emplace(path, fd);
    } catch (const std::bad_alloc &) {
        ::close(fd);
        throw;
    }
    return fd;
}

}  // namespace

// Memory that runs out on the way fails the step as the host's own failure (ENOMEM).
int host_dir_handle(int drive, const std::string &path)
{
    try {
        return open_dir_handle(drive, path);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

int host_cached_dir_handle(const std::string &path)
{
    if (auto it = m.dir_handles.find(path); it != m.dir_handles.end())
        return it->second;
    // A drive's root is held for the whole run, outside the cache.
    return host_root_handle_of(path);
}

void host_forget_dir_handles()
{
    clear_handles();
}

bool host_follow_link(int drive, const std::string &dir, const std::string &name,
                      std::string &real_dir, std::string &real_name, struct stat &st)
{
    const std::string *root = host_drive_root(drive);
    std::string_view rest;
    if (root == nullptr || !host_below_root(*root, dir, rest))
        return false;
    walk_state w{drive, *root, {}, 0, {}, MAX_LINKS};
    split(rest, w.names);
    w.names.push_back(name);
    return walk(w, real_dir, real_name, st);
}
