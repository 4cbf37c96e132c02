// The drive table (TVX_DRIVES), the current drive and one current directory per drive.
//
// The host process's working directory is never changed: every DOS path is resolved to an
// absolute host path, starting from the drive's root or from the host directory its current
// directory was resolved to when it was changed to.
#include "drives/state.h"
#include "lookup/lookup.h"
#include "attrib/attrib.h"
#include "files/files.h"
#include "publish/publish.h"
#include "terminal/terminal.h"
#include "threads/threads.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

host_drives_part &m = drives_state();
using drive_table = std::array<host_drive, 27>;  // index 1 = A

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
    text += host_printable(entry);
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
        error = "TVX_DRIVES: cannot read the working directory " + host_printable(cwd) + ": " +
                std::strerror(errno);
        return false;
    }
    std::string path(real);
    int best = 0;
    for (int d = 1; d <= 26; ++d)  // the deepest root wins; the first letter among equals
        if (m.drives[d].present && inside(m.drives[d].root, path) &&
            (best == 0 || m.drives[d].root.size() > m.drives[best].root.size()))
            best = d;
    if (best == 0) {
        error = "TVX_DRIVES: no drive contains the working directory " + host_printable(path);
        return false;
    }
    host_drive &drive = m.drives[best];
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
            error = "TVX_DRIVES: cannot list the way to the working directory " +
                    host_printable(path);
            return false;
        }
        dos += '\\';
        dos += dos_name;
        host_join(dir, std::string(dir), name);
        pos = end + 1;
    }
    drive.cur_dos = dos.empty() ? "\\" : dos;
    drive.cur_host = path;
    m.current_drive = best;
    return true;
}

// Opens every drive's root for the run; false with the message when one cannot be opened.
bool open_roots(drive_table &table, std::string &error)
{
    for (int d = 1; d <= 26; ++d) {
        host_drive &drive = table[d];
        if (!drive.present)
            continue;
        drive.root_fd = open(drive.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (drive.root_fd < 0) {
            error = "TVX_DRIVES: cannot open " + host_printable(drive.root) + ": " +
                    std::strerror(errno);
            return false;
        }
    }
    return true;
}

void close_roots(drive_table &table)
{
    for (host_drive &drive : table)
        if (drive.root_fd >= 0) {
            ::close(drive.root_fd);
            drive.root_fd = -1;
        }
}

// A dead standard output must not stop a backup, nor a file-size limit: both are then failed
// writes, reported as such.
void ignore_write_signals()
{
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);
    sigaction(SIGXFSZ, &ign, nullptr);
}


}  // namespace

int host_reset_drives(const char *table, const char *cwd, std::string &error)
{
    drive_table parsed;
    if (!parse_table(table, parsed, error) || !open_roots(parsed, error)) {
        close_roots(parsed);
        return 1;
    }
    drive_table previous;
    std::copy(std::begin(m.drives), std::end(m.drives), previous.begin());
    int previous_drive = m.current_drive;
    std::copy(parsed.begin(), parsed.end(), std::begin(m.drives));
    host_forget_dir_handles();
    host_dircache_clear();  // which directories are roots changed
    if (!place_cwd(cwd, error)) {
        close_roots(parsed);
        std::copy(previous.begin(), previous.end(), std::begin(m.drives));
        m.current_drive = previous_drive;
        host_dircache_clear();
        return 1;
    }
    close_roots(previous);
    return 0;
}

void host_start()
{
    m.umask = umask(0);
    umask(m.umask);
    ignore_write_signals();
    std::string error;
    if (host_reset_drives(std::getenv("TVX_DRIVES"), nullptr, error) != 0) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    int roots = 0;
    for (int d = 1; d <= 26; ++d)
        roots += m.drives[d].present ? 1 : 0;
    host_size_budgets(roots);
}

const std::string *host_drive_root(int drive)
{
    if (drive < 1 || drive > 26 || !m.drives[drive].present)
        return nullptr;
    return &m.drives[drive].root;
}

int host_root_handle(int drive)
{
    if (drive < 1 || drive > 26 || !m.drives[drive].present)
        return -1;
    return m.drives[drive].root_fd;
}

int host_root_handle_of(const std::string &host_dir)
{
    for (int d = 1; d <= 26; ++d)
        if (m.drives[d].present && m.drives[d].root == host_dir)
            return m.drives[d].root_fd;
    return -2;
}

bool host_is_drive_root(const std::string &host_dir)
{
    return host_root_handle_of(host_dir) != -2;
}

mode_t host_umask()
{
    return m.umask;
}

bool host_warn_times_once(int drive)
{
    if (drive < 1 || drive > 26 || m.drives[drive].warned_times)
        return false;
    m.drives[drive].warned_times = true;
    return true;
}

void host_note_target_dir(int drive, const std::string &real_dir)
{
    if (drive >= 1 && drive <= 26)
        m.drives[drive].last_target_dir = real_dir;
}

bool host_inside_drive(int drive, const std::string &real_path)
{
    const std::string *root = host_drive_root(drive);
    return root != nullptr && inside(*root, real_path);
}

bool host_current_dir(int drive, const std::string *&dos_form, const std::string *&host_dir)
{
    if (drive < 1 || drive > 26 || !m.drives[drive].present)
        return false;
    dos_form = &m.drives[drive].cur_dos;
    host_dir = &m.drives[drive].cur_host;
    return true;
}

int dos_get_current_drive()
{
    return m.current_drive;
}

int dos_get_current_dir(int drive, char *buf, std::size_t size)
{
    if (drive == 0)
        drive = m.current_drive;
    if (drive < 1 || drive > 26 || !m.drives[drive].present)
        return DOS_ERR_INVALID_DRIVE;
    const std::string &dos = m.drives[drive].cur_dos;
    if (dos.size() + 3 > size)
        return DOS_ERR_PATH_NOT_FOUND;
    buf[0] = static_cast<char>(drive + 64);
    buf[1] = ':';
    std::memcpy(buf + 2, dos.c_str(), dos.size() + 1);
    return 0;
}

int dos_change_dir(const char *path)
{
    host_target &t = m.scratch_target;
    if (path == nullptr || *path == '\0' || host_resolve(path, t) != 0)
        return DOS_ERR_PATH_NOT_FOUND;
    if (!t.is_root && !(t.exists && S_ISDIR(t.st.st_mode) && t.pending < 0))
        return DOS_ERR_PATH_NOT_FOUND;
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
        return DOS_ERR_PATH_NOT_FOUND;
    // t.host is the real directory (a link is followed by the resolution), so a later change
    // of the link cannot move us out.
    m.drives[t.drive].cur_dos = std::move(dos);
    m.drives[t.drive].cur_host = t.host;
    host_forget_lookups();  // relative paths lead elsewhere now
    return 0;
}
