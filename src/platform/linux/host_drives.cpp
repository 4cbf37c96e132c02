// The drive table (TVX_DRIVES), the current drive and one current directory per drive.
//
// The host process's working directory is never changed: every DOS path is resolved to an
// absolute host path, starting from the drive's root or from the host directory its current
// directory was resolved to when it was changed to.
#include "host.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

struct drive_info {
    bool present = false;
    std::string root;            // real host path, no trailing '/' ("/" itself)
    std::string cur_dos = "\\";  // DOS form of the current directory, without the drive
    std::string cur_host;        // host directory of cur_dos
};

using drive_table = std::array<drive_info, 27>;  // index 1 = A
drive_table drives;
int current_drive = 0;

bool inside(const std::string &root, const std::string &path)
{
    if (root == "/")
        return !path.empty() && path[0] == '/';
    return path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/');
}

std::string quoted(std::string_view entry)
{
    std::string text;
    text.reserve(entry.size() + 2);
    text += '"';
    text += entry;
    text += '"';
    return text;
}

// Parses TVX_DRIVES into table; false with the message in error for a malformed entry.
bool parse_table(const char *text, drive_table &table, std::string &error)
{
    std::string_view rest(text ? text : "");
    bool any = false;
    while (!rest.empty()) {
        std::size_t cut = rest.find(';');
        std::string_view entry = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
        if (entry.empty())
            continue;  // "A=/x;" and ";;" carry no entry
        char letter = entry[0];
        if (entry.size() < 2 || entry[1] != '=' ||
            !((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) {
            error = "TVX_DRIVES: bad entry " + quoted(entry) + ": expected L=DIR";
            return false;
        }
        int drive = (letter & ~0x20) - 64;
        std::string dir(entry.substr(2));
        if (table[drive].present) {
            error = "TVX_DRIVES: bad entry " + quoted(entry) + ": drive " +
                    static_cast<char>(drive + 64) + ": given twice";
            return false;
        }
        if (dir.empty() || dir[0] != '/') {
            error = "TVX_DRIVES: bad entry " + quoted(entry) + ": not an absolute path";
            return false;
        }
        char real[PATH_MAX];
        struct stat st;
        if (realpath(dir.c_str(), real) == nullptr || stat(real, &st) != 0) {
            error = "TVX_DRIVES: bad entry " + quoted(entry) + ": " + std::strerror(errno);
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            error = "TVX_DRIVES: bad entry " + quoted(entry) + ": not a directory";
            return false;
        }
        table[drive].present = true;
        table[drive].root = real;
        table[drive].cur_host = real;
        any = true;
    }
    if (!any) {
        table[3].present = true;
        table[3].root = "/";
        table[3].cur_host = "/";
    }
    return true;
}

// Makes the drive holding cwd current, its current directory the DOS form of the rest of cwd.
bool place_cwd(const char *cwd, std::string &error)
{
    char real[PATH_MAX];
    char here[PATH_MAX];
    if (cwd == nullptr) {
        if (getcwd(here, sizeof here) == nullptr) {
            error = std::string("TVX_DRIVES: cannot read the working directory: ") +
                    std::strerror(errno);
            return false;
        }
        cwd = here;
    }
    if (realpath(cwd, real) == nullptr) {
        error = std::string("TVX_DRIVES: cannot read the working directory ") + cwd + ": " +
                std::strerror(errno);
        return false;
    }
    std::string path(real);
    int best = 0;
    for (int d = 1; d <= 26; ++d)  // the deepest root wins; the first letter among equals
        if (drives[d].present && inside(drives[d].root, path) &&
            (best == 0 || drives[d].root.size() > drives[best].root.size()))
            best = d;
    if (best == 0) {
        error = "TVX_DRIVES: no drive contains the working directory " + path;
        return false;
    }
    drive_info &drive = drives[best];
    std::string dos;
    std::string dir = drive.root;
    std::size_t pos = drive.root == "/" ? 1 : drive.root.size() + 1;
    while (pos < path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string::npos)
            end = path.size();
        std::string_view name(path.data() + pos, end - pos);
        char dos_name[DOS_NAME_SIZE];
        if (!host_dos_name_of(dir, name, dos_name)) {
            error = "TVX_DRIVES: cannot list the way to the working directory " + path;
            return false;
        }
        dos += '\\';
        dos += dos_name;
        host_join(dir, std::string(dir), name);
        pos = end + 1;
    }
    drive.cur_dos = dos.empty() ? "\\" : dos;
    drive.cur_host = path;
    current_drive = best;
    return true;
}

}  // namespace

int host_reset_drives(const char *table, const char *cwd, std::string &error)
{
    drive_table parsed;
    if (!parse_table(table, parsed, error))
        return 1;
    drive_table previous = drives;
    int previous_drive = current_drive;
    drives = parsed;
    host_dircache_clear();  // which directories are roots changed
    if (!place_cwd(cwd, error)) {
        drives = previous;
        current_drive = previous_drive;
        host_dircache_clear();
        return 1;
    }
    return 0;
}

void host_start()
{
    std::string error;
    if (host_reset_drives(std::getenv("TVX_DRIVES"), nullptr, error) != 0) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
}

const std::string *host_drive_root(int drive)
{
    if (drive < 1 || drive > 26 || !drives[drive].present)
        return nullptr;
    return &drives[drive].root;
}

bool host_is_drive_root(const std::string &host_dir)
{
    for (int d = 1; d <= 26; ++d)
        if (drives[d].present && drives[d].root == host_dir)
            return true;
    return false;
}

bool host_inside_drive(int drive, const std::string &real_path)
{
    const std::string *root = host_drive_root(drive);
    return root != nullptr && inside(*root, real_path);
}

bool host_current_dir(int drive, const std::string *&dos_form, const std::string *&host_dir)
{
    if (drive < 1 || drive > 26 || !drives[drive].present)
        return false;
    dos_form = &drives[drive].cur_dos;
    host_dir = &drives[drive].cur_host;
    return true;
}

int dos_get_current_drive()
{
    return current_drive;
}

int dos_get_current_dir(int drive, char *buf, std::size_t size)
{
    if (drive == 0)
        drive = current_drive;
    if (drive < 1 || drive > 26 || !drives[drive].present)
        return 15;  // invalid drive
    const std::string &dos = drives[drive].cur_dos;
    if (dos.size() + 3 > size)
        return 1;
    buf[0] = static_cast<char>(drive + 64);
    buf[1] = ':';
    std::memcpy(buf + 2, dos.c_str(), dos.size() + 1);
    return 0;
}

int dos_change_dir(const char *path)
{
    static host_target t;
    if (path == nullptr || *path == '\0' || host_resolve(path, t) != 0)
        return 3;  // path not found
    if (!t.is_root && !(t.exists && S_ISDIR(t.st.st_mode)))
        return 3;
    std::string dos;
    if (!t.is_root) {
        dos.assign(t.dos_dir, 2, std::string::npos);  // drop "C:"
        if (dos != "\\")
            dos += '\\';
        dos += t.dos_name;
    } else {
        dos = "\\";
    }
    // A current directory that would not fit the 80 bytes DOS gives it is refused, not cut.
    if (dos.size() + 3 > DOS_CURDIR_SIZE)
        return 3;
    std::string host = t.host;
    if (t.is_link) {
        // Keep the real directory, so that a later change of the link cannot move us out.
        char real[PATH_MAX];
        if (realpath(t.host.c_str(), real) == nullptr)
            return 3;
        host = real;
    }
    drives[t.drive].cur_dos = std::move(dos);
    drives[t.drive].cur_host = std::move(host);
    return 0;
}
