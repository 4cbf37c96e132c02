// Directory handles and the walk beneath a drive's root.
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
#include "attrib/attrib.h"
#include "files/files.h"
#include "publish/publish.h"
#include "terminal/terminal.h"
#include "threads/threads.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int MAX_LINKS = 40;  // as the kernel's own walk

host_lookup_part &m = lookup_state();

// The cache is cleared whole when full: every handle handed out is used before the next
// resolution starts, so nothing borrowed outlives a clear.
void clear_handles()
{
    host_forget_lookups();  // the resolutions remembered hold these handles
    host_ahead_spoil();     // a path opened again may be another directory than was read ahead
    for (auto &[path, fd] : m.dir_handles)
        ::close(fd);
    m.dir_handles.clear();
}

// Components of path below root ("" for the root itself), or false when path is not inside it.
bool below_root(const std::string &root, std::string_view path, std::string_view &rest)
{
    if (root == "/") {
        if (path.empty() || path[0] != '/')
            return false;
        rest = path.substr(1);
        return true;
    }
    if (path.compare(0, root.size(), root) != 0 ||
        (path.size() != root.size() && path[root.size()] != '/'))
        return false;
    rest = path.substr(std::min(path.size(), root.size() + 1));
    return true;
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

// Walks names (relative to the drive's root) one at a time. Every name but the last must lead to
// a directory; the last may be anything but a link (which is followed): real_dir and real_name
// then tell where it is and st its status. Links left for the budget count down.
bool walk(int drive, std::vector<std::string> names, std::string &real_dir, std::string &real_name,
          struct stat &st, int &links)
{
    const std::string *root = host_drive_root(drive);
    if (root == nullptr)
        return false;
    std::vector<std::string> done;  // real directories so far, below the root
    std::size_t i = 0;
    while (i < names.size()) {
        const std::string &name = names[i];
        bool last = i + 1 == names.size();
        if (name == ".") {
            ++i;
            continue;
        }
        if (name == "..") {
            if (done.empty())
                return false;  // above the drive's root
            done.pop_back();
            ++i;
            continue;
        }
        std::string dir = path_of(*root, done, done.size());
        int dir_fd = host_dir_handle(drive, dir);
        if (dir_fd < 0)
            return false;
        struct stat lst;
        if (fstatat(dir_fd, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        if (S_ISLNK(lst.st_mode)) {
            if (--links < 0)
                return false;
            char text[PATH_MAX];
            ssize_t n = readlinkat(dir_fd, name.c_str(), text, sizeof text - 1);
            if (n <= 0)
                return false;
            std::string_view target(text, static_cast<std::size_t>(n));
            std::vector<std::string> rest;
            if (target[0] == '/') {
                std::string_view inside;
                if (!below_root(*root, target, inside))
                    return false;  // leads out of the drive
                done.clear();
                split(inside, rest);
            } else {
                split(target, rest);
            }
            rest.insert(rest.end(), names.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        names.end());
            names = std::move(rest);
            i = 0;
            continue;
        }
        if (last) {
            real_dir = std::move(dir);
            real_name = name;
            st = lst;
            return true;
        }
        if (!S_ISDIR(lst.st_mode))
            return false;
        done.push_back(name);
        ++i;
    }
    // Out of names: the walk ended in a directory (a link to ".", ".." or a directory above).
    std::string path = path_of(*root, done, done.size());
    int fd = host_dir_handle(drive, path);
    if (fd < 0 || fstat(fd, &st) != 0)
        return false;
    if (done.empty()) {
        real_dir = std::move(path);  // the drive's root: no entry of a directory, no name
        real_name.clear();
        return true;
    }
    real_dir = path_of(*root, done, done.size() - 1);
    real_name = done.back();
    return true;
}

}  // namespace

int host_dir_handle(int drive, const std::string &path)
{
    if (auto it = m.dir_handles.find(path); it != m.dir_handles.end())
        return it->second;
    const std::string *root = host_drive_root(drive);
    std::string_view rest;
    if (root == nullptr || !below_root(*root, path, rest))
        return -1;
    int parent;
    std::string_view name;
    if (rest.empty()) {
        parent = host_root_handle(drive);
        if (parent < 0)
            return -1;
        return parent;
    }
    std::size_t cut = path.rfind('/');
    name = std::string_view(path).substr(cut + 1);
    std::string parent_path = cut == 0 ? std::string("/") : path.substr(0, cut);
    parent = host_dir_handle(drive, parent_path);
    if (parent < 0)
        return -1;
    int fd = openat(parent, std::string(name).c_str(),
                    O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (m.dir_handles.size() >= host_budgets().dir_handles)
        clear_handles();  // parent is a root or was opened again just now: see below
    m.dir_handles.emplace(path, fd);
    return fd;
}

int host_cached_dir_handle(const std::string &path)
{
    auto it = m.dir_handles.find(path);
    if (it != m.dir_handles.end())
        return it->second;
    // A drive's root is held for the whole run, outside the cache.
    int root = host_root_handle_of(path);
    return root >= 0 ? root : -1;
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
    if (root == nullptr || !below_root(*root, dir, rest))
        return false;
    std::vector<std::string> names;
    split(rest, names);
    names.push_back(name);
    int links = MAX_LINKS;
    return walk(drive, std::move(names), real_dir, real_name, st, links);
}
