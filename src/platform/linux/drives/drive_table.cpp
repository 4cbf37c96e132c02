// The drive table (TVX_DRIVES): each drive's root, which drive a real host path lies in, the
// current drive and one current directory per drive.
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
#include <new>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

host_drives_part &m = drives_state();
using drive_table = std::array<host_drive, HOST_DRIVES + 1>;  // index 1 = A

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
        int drive = host_drive_of_letter(entry[0]);
        if (entry.size() < 2 || entry[1] != '=' || drive == 0) {
            error = "TVX_DRIVES: bad entry " + quoted(entry) + ": expected L=DIR";
            return false;
        }
        std::string dir(entry.substr(2));
        if (table[drive].present) {
            error = "TVX_DRIVES: bad entry " + quoted(entry) + ": drive " +
                    host_drive_letter(drive) + ": given twice";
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
    int best = host_drive_holding(path);
    if (best == 0) {
        error = "TVX_DRIVES: no drive contains the working directory " + host_printable(path);
        return false;
    }
    std::string dos;
    if (!host_dos_form_below(best, path, '\\', dos)) {
        error = "TVX_DRIVES: cannot list the way to the working directory " + host_printable(path);
        return false;
    }
    host_drive &drive = m.drives[best];
    drive.cur_dos = dos.empty() ? "\\" : dos;
    drive.cur_host = path;
    m.current_drive = best;
    return true;
}

// Opens every drive's root for the run; false with the message when one cannot be opened.
bool open_roots(drive_table &table, std::string &error)
{
    for (int d = 1; d <= HOST_DRIVES; ++d) {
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

// Descriptors a run holds at once beyond those open at start (the standard streams, the roots,
// whatever was inherited) when the budgets are at their least: a directory handle and its
// parent's, one copy waiting for its name and the one under way (with the target directory's
// handle and the writeback's), the source, the flush's handle of the target filesystem and a
// listing being read. Fewer would fail healthy files one by one.
constexpr int RUN_DESCRIPTORS = 8;

// The descriptors that can still be opened, counted up to RUN_DESCRIPTORS by holding them.
int free_descriptors()
{
    int held[RUN_DESCRIPTORS];
    int count = 0;
    while (count < RUN_DESCRIPTORS) {
        held[count] = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (held[count] < 0)
            held[count] = open("/", O_PATH | O_CLOEXEC);  // stderr may be closed
        if (held[count] < 0)
            break;
        ++count;
    }
    for (int i = 0; i < count; ++i)
        ::close(held[i]);
    return count;
}

// Below what a run needs, refuse at once: one line and exit 1, not a failure for every file.
void refuse_too_few_descriptors()
{
    int free = free_descriptors();
    if (free >= RUN_DESCRIPTORS)
        return;
    struct rlimit lim;
    long limit = getrlimit(RLIMIT_NOFILE, &lim) == 0 ? static_cast<long>(lim.rlim_cur) : 0;
    std::fprintf(stderr, "Too few file descriptors: ulimit -n is %ld, this run needs %ld\n", limit,
                 limit + RUN_DESCRIPTORS - free);
    std::exit(1);
}

// The drive whose root is host_dir, or nullptr.
const host_drive *drive_rooted_at(const std::string &host_dir)
{
    for (int d = 1; d <= HOST_DRIVES; ++d)
        if (m.drives[d].present && m.drives[d].root == host_dir)
            return &m.drives[d];
    return nullptr;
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
    host_reserve_memory();
    m.umask = umask(0);
    umask(m.umask);
    ignore_write_signals();
    std::string error;
    if (host_reset_drives(std::getenv("TVX_DRIVES"), nullptr, error) != 0) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    int roots = 0;
    for (int d = 1; d <= HOST_DRIVES; ++d)
        roots += m.drives[d].present ? 1 : 0;
    host_size_budgets(roots);  // raises the soft limit as far as it may go
    refuse_too_few_descriptors();
}

const std::string *host_drive_root(int drive)
{
    const host_drive *d = host_drive_record(m, drive);
    return d != nullptr ? &d->root : nullptr;
}

int host_root_handle(int drive)
{
    const host_drive *d = host_drive_record(m, drive);
    return d != nullptr ? d->root_fd : -1;
}

int host_root_handle_of(const std::string &host_dir)
{
    const host_drive *d = drive_rooted_at(host_dir);
    return d != nullptr ? d->root_fd : -1;
}

bool host_is_drive_root(const std::string &host_dir)
{
    return drive_rooted_at(host_dir) != nullptr;
}

bool host_below_root(const std::string &root, std::string_view path, std::string_view &rest)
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

bool host_inside_drive(int drive, const std::string &real_path)
{
    const std::string *root = host_drive_root(drive);
    std::string_view rest;
    return root != nullptr && host_below_root(*root, real_path, rest);
}

int host_drive_holding(const std::string &real_path)
{
    int best = 0;
    for (int d = 1; d <= HOST_DRIVES; ++d)
        if (host_inside_drive(d, real_path) &&
            (best == 0 || m.drives[d].root.size() > m.drives[best].root.size()))
            best = d;
    return best;
}

bool host_dos_form_below(int drive, const std::string &real_path, char separator,
                         std::string &dos)
{
    const std::string *root = host_drive_root(drive);
    std::string_view rest;
    if (root == nullptr || !host_below_root(*root, real_path, rest))
        return false;
    std::string dir = *root;
    std::size_t pos = 0;
    while (pos < rest.size()) {
        std::size_t end = std::min(rest.find('/', pos), rest.size());
        std::string_view name = rest.substr(pos, end - pos);
        char dos_name[DOS_NAME_SIZE];
        if (!host_dos_name_of(dir, name, dos_name))
            return false;
        dos += separator;
        dos += dos_name;
        host_join(dir, dir, name);
        pos = end + 1;
    }
    return true;
}

bool host_current_dir(int drive, const std::string *&dos_form, const std::string *&host_dir)
{
    const host_drive *d = host_drive_record(m, drive);
    if (d == nullptr)
        return false;
    dos_form = &d->cur_dos;
    host_dir = &d->cur_host;
    return true;
}

mode_t host_umask()
{
    return m.umask;
}

void host_say_times_not_kept(int drive)
{
    host_drive *d = host_drive_record(m, drive);
    if (d == nullptr || d->warned_times)
        return;
    d->warned_times = true;
    dos_printf(DOS_STDERR,
               "Drive %c: the target's filesystem does not keep file times: every run will copy "
               "these files again\n",
               static_cast<char>(drive + 64));
}

void host_note_target_dir(int drive, const std::string &real_dir)
{
    if (host_drive *d = host_drive_record(m, drive))
        d->last_target_dir = real_dir;
}

int dos_get_current_drive()
{
    HOST_ASSERT_MAIN();
    return m.current_drive;
}

int dos_get_current_dir(int drive, char *buf, std::size_t size)
{
    HOST_ASSERT_MAIN();
    if (drive == 0)
        drive = m.current_drive;
    const host_drive *d = host_drive_record(m, drive);
    if (d == nullptr)
        return DOS_ERR_INVALID_DRIVE;
    if (d->cur_dos.size() + 3 > size)
        return DOS_ERR_PATH_NOT_FOUND;
    buf[0] = host_drive_letter(drive);
    buf[1] = ':';
    std::memcpy(buf + 2, d->cur_dos.c_str(), d->cur_dos.size() + 1);
    return 0;
}

namespace {

int change_dir(const char *path)
{
    host_target &t = m.scratch_target;
    if (path == nullptr || *path == '\0' || host_resolve(path, t) != 0)
        return DOS_ERR_PATH_NOT_FOUND;
    if (!t.is_root && !(t.exists && S_ISDIR(t.st.st_mode) && t.pending < 0)) {
        host_note_reason(t.exists ? ENOTDIR : ENOENT);
        return DOS_ERR_PATH_NOT_FOUND;
    }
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
    std::string host = t.host;  // both made before either changes: no half change on a throw
    m.drives[t.drive].cur_dos = std::move(dos);
    m.drives[t.drive].cur_host = std::move(host);
    host_forget_lookups();  // relative paths lead elsewhere now
    return 0;
}

}  // namespace

// Every refusal is DOS_ERR_PATH_NOT_FOUND, as DOS answers a directory change it cannot make,
// whatever the resolution said (a bad drive, a directory that cannot be searched, memory short).
int dos_change_dir(const char *path)
{
    HOST_ASSERT_MAIN();
    host_reason_begin();
    try {
        return change_dir(path);
    } catch (const std::bad_alloc &) {
        return DOS_ERR_PATH_NOT_FOUND;
    }
}
