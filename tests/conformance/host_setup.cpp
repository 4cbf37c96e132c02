// The fixture drives on the host: a scratch directory with c/ and d/ as drives C and D, the
// attributes kept where the host keeps them (permission bits for read-only, user.DOSATTRIB for
// hidden, system and a missing archive bit), the label in drive C's label file.
#include "conformance.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "attrib/attrib.h"
#include "drives/drives.h"
#include "files/files.h"
#include "host.h"
#include "lookup/lookup.h"
#include "publish/publish.h"
#include "services/services.h"
#include "terminal/terminal.h"

namespace conformance {

namespace {

std::string top;

struct timespec local_time(dos_stamp stamp)
{
    int year, month, day, hour, minute, second;
    split_dos_stamp(stamp, &year, &month, &day, &hour, &minute, &second);
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return {std::mktime(&tm), 0};
}

// "C:\\SUB" -> top/c/SUB: the fixture's directories keep their DOS names on the host.
std::string host_dir_of(const char *dos)
{
    std::string path = top + "/" + static_cast<char>(dos[0] - 'A' + 'a');
    for (const char *p = dos + 2; *p != '\0'; ++p)
        path += *p == '\\' ? '/' : *p;
    while (path.size() > top.size() + 2 && path.back() == '/')
        path.pop_back();
    return path;
}

bool fail(std::string &why, const std::string &what)
{
    why = what;
    return false;
}

}  // namespace

bool build_drives(const char *cwd, std::string &why)
{
    char pattern[] = "/tmp/tvx-conformance-XXXXXX";
    char real[PATH_MAX];
    if (mkdtemp(pattern) == nullptr || realpath(pattern, real) == nullptr)
        return fail(why, "no scratch directory");
    top = real;
    std::filesystem::create_directory(top + "/c");
    std::filesystem::create_directory(top + "/d");
    std::ofstream(top + "/c/" + HOST_LABEL_FILE) << label << '\n';
    for (const entry &e : tree()) {
        std::string path = top + "/" + e.host;
        if (e.dir)
            std::filesystem::create_directory(path);
        else
            std::ofstream(path, std::ios::binary) << e.data;
        // What the host would assume without a stored word: archive for files, none for
        // directories.
        std::uint16_t assumed = e.dir ? 0 : ATTR_ARCHIVE;
        std::uint16_t stored = e.attrib & (ATTR_HIDDEN | ATTR_SYSTEM | ATTR_ARCHIVE);
        if (stored != assumed) {
            char word[8];
            int n = std::snprintf(word, sizeof word, "0x%X", stored);
            if (setxattr(path.c_str(), "user.DOSATTRIB", word, static_cast<std::size_t>(n) + 1,
                         0) != 0)
                return fail(why, "no user extended attributes in /tmp");
        }
    }
    // Stamps and read-only bits once every entry is in place (a new entry moves its
    // directory's time).
    for (const entry &e : tree()) {
        std::string path = top + "/" + e.host;
        struct timespec times[2] = {local_time(e.stamp), local_time(e.stamp)};
        utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
        if (e.attrib & ATTR_READ_ONLY)
            chmod(path.c_str(), e.dir ? 0555 : 0444);
    }
    std::string table = "C=" + top + "/c;D=" + top + "/d";
    std::string error;
    if (host_reset_drives(table.c_str(), host_dir_of(cwd).c_str(), error) != 0)
        return fail(why, "drive table refused: " + error);
    return true;
}

void remove_drives()
{
    std::string error;
    host_reset_drives(nullptr, "/", error);
    if (!top.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(top, ec);
        top.clear();
    }
}

const char *implementation()
{
    return "host";
}

}  // namespace conformance
