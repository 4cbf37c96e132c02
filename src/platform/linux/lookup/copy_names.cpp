// The copy's own name: a copy is kept under its source's host name wherever the target's
// filesystem can hold that name, so a backup is restored by name, and the name records which
// source the copy came from. The DOS logic binds its target to the source (dos_copy_source);
// until the next binding every resolution of that target looks the copy up by that name alone,
// never by a DOS name that another entry of the directory may show (aliases depend on the
// other names). Where the name cannot be held (a character the filesystem refuses, too long,
// a case variant on a filesystem that folds case), the DOS name is the copy's name, as always.
//
// An earlier version kept copies under their DOS names. Such a file takes the source's name when
// it is that source's copy for sure (same size, time and bytes), or when it is older than the
// source under the very DOS name this source has (it would be copied over, as it always was): so
// it never makes a copy look current that is not, and a file that merely looks like an alias of
// another name is left alone.
#include "lookup/state.h"
#include "attrib/attrib.h"
#include "publish/publish.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <unistd.h>

namespace {

host_lookup_part &m = lookup_state();

// Valid UTF-8: what a filesystem that stores names as UTF-16 can take.
bool valid_utf8(std::string_view s)
{
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2
                                         : (c & 0xF8) == 0xF0 ? 3 : 4;
        if (more == 4 || (more == 1 && c < 0xC2) || i + more >= s.size())
            return false;
        for (std::size_t k = 1; k <= more; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += more + 1;
    }
    return true;
}

enum class found { none, exactly, other_case };

// Whether t's directory holds name: exactly, or only under another case (where names fold).
found entry_as(const host_target &t, const std::string &name, bool folds, struct stat &st)
{
    if (fstatat(t.dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return found::none;
    if (!folds || host_listed_exactly(t.host_dir, name) == 1)
        return found::exactly;
    return found::other_case;
}

// True when the files a and b (open for reading) hold the same bytes.
bool same_bytes(int a, int b)
{
    std::vector<char> x(65536), y(65536);
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(a, x.data(), x.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        // The second file read to the same length: short reads of a regular file come only at
        // its end, which the sizes compared already agree on.
        ssize_t got = 0;
        while (got < n) {
            ssize_t k = pread(b, y.data() + got, static_cast<std::size_t>(n - got), at + got);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
                return false;
            got += k;
        }
        if (n == 0)
            return true;
        if (std::memcmp(x.data(), y.data(), static_cast<std::size_t>(n)) != 0)
            return false;
        at += n;
    }
}

// Whether older, a regular file in t's directory, is source's copy for sure: the same size,
// time (at the target's precision) and bytes.
bool is_copy_of(const host_target &source, const host_target &t, const std::string &older,
                const struct stat &st)
{
    if (st.st_size != source.st.st_size || host_time_order(source, t.drive, t.dir_fd, st) != 0)
        return false;
    host_fd a(host_open_entry(source, O_RDONLY));
    host_fd b(openat(t.dir_fd, older.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    return a.fd >= 0 && b.fd >= 0 && same_bytes(a.fd, b.fd);
}

// An older copy of source in t's directory that an earlier version kept under a DOS name: under
// the DOS name the source has now, or under the alias it had while no other name wanted it.
// holder: where the source's own name is found in another case, the entry found (only that one
// may take the name). "" when there is none.
std::string older_copy(const host_target &source, const host_target &t, bool folds,
                       const struct stat *holder)
{
    const std::string &own = source.host_name;
    std::string names[2] = {t.dos_name, {}};
    // A valid 8.3 name had its plain name then, unless a case variant held it: then it has the
    // same alias now. A long name had its first alias while no other name wanted it.
    char alias[DOS_NAME_SIZE];
    if (!host_plain_dos_name(own, alias)) {
        host_alias_of(own, 0, alias);
        if (t.dos_name != alias)
            names[1] = alias;
    }
    for (const std::string &name : names) {
        struct stat st;
        if (name.empty() || name == own || entry_as(t, name, folds, st) != found::exactly ||
            !S_ISREG(st.st_mode))
            continue;
        if (holder != nullptr && (holder->st_dev != st.st_dev || holder->st_ino != st.st_ino))
            continue;
        // Older than its source under the source's own DOS name: what that name always was,
        // and a copy will be made over it. Anything else only when it is the copy itself.
        bool older = name == t.dos_name && host_time_order(source, t.drive, t.dir_fd, st) > 0;
        if (older || is_copy_of(source, t, name, st))
            return name;
    }
    return {};
}

// A case variant of another name in its directory shows under an alias: where names fold, its
// own name would be that other name's.
bool case_variant(const std::string &host_name, const std::string &dos_name)
{
    char plain[DOS_NAME_SIZE];
    return host_plain_dos_name(host_name, plain) && dos_name != plain;
}

// The type of the filesystem of t's directory: read once while the copies go to one directory.
long fs_type_of(const host_target &t)
{
    auto &b = m.binding;
    if (b.typed_dir != t.host_dir) {
        struct stat st;
        b.fs_type = host_dir_status(t.host_dir, t.dir_fd, st) ? host_fs_type(t.dir_fd, st.st_dev)
                                                               : 0;
        b.typed_dir = t.host_dir;
    }
    return b.fs_type;
}

// The binding's name for source's copy in t's directory.
void choose_name(const host_target &source, const host_target &t)
{
    auto &b = m.binding;
    long fs_type = fs_type_of(t);
    // A FUSE filesystem may be anything (exFAT among them): its names are taken as folding.
    bool folds = b.folds = host_folds_case(fs_type) || fs_type == HOST_FUSE_MAGIC;
    // Its own DOS name (README.TXT): shown as itself wherever it is, and the name an earlier
    // version gave its copy too.
    if (source.host_name == t.dos_name) {
        b.name = t.dos_name;
        return;
    }
    const std::string &own = source.host_name;
    struct stat st;
    if (host_name_fits(own, fs_type) && !(folds && case_variant(own, t.dos_name))) {
        found f = entry_as(t, own, folds, st);
        if (f != found::other_case) {
            b.name = own;
            if (f == found::none)
                b.older = older_copy(source, t, folds, nullptr);
            // The decision's first look at the copy (host_copy_status recalls it).
            if (b.older.empty())
                host_remember_lookup(t.host_dir, t.dos_name, f == found::none ? ENOENT : 0, own,
                                     f == found::none ? nullptr : &st);
            return;
        }
        // Held in another case: by an older copy of this source (BUDGET.TXT for budget.txt),
        // which takes the name, or by another file, which keeps it.
        b.older = older_copy(source, t, folds, &st);
        if (!b.older.empty()) {
            b.name = own;
            return;
        }
    }
    b.name = t.dos_name;
    // The DOS name too is held in another case (by another source's copy): found as always.
    b.by_dos = entry_as(t, b.name, folds, st) == found::other_case;
}

// A positive number of name, the same for names its filesystem takes for the same.
int copy_number(const std::string &name, bool folds)
{
    std::uint32_t h = 2166136261u;  // FNV-1a
    for (char c : name)
        h = (h ^ static_cast<unsigned char>(folds ? dos_upper(c) : c)) * 16777619u;
    return static_cast<int>(h & 0x7FFFFFFF) | 1;
}

}  // namespace

bool host_folds_case(long fs_type)
{
    return fs_type == MSDOS_SUPER_MAGIC || fs_type == HOST_EXFAT_MAGIC ||
           fs_type == HOST_CIFS_MAGIC || fs_type == HOST_SMB2_MAGIC;
}

bool host_name_fits(std::string_view name, long fs_type)
{
    // NAME_MAX of the Linux filesystems; FAT, exFAT and SMB count 255 UTF-16 units, which a
    // name of 255 bytes never exceeds.
    if (name.empty() || name.size() > 255)
        return false;
    if (!host_folds_case(fs_type))
        return true;
    // What FAT, exFAT and an SMB server refuse (the server takes the Windows rules): control
    // characters, " * / : < > ? \ |, a name that ends in a dot or a space (stripped there, so
    // the copy would carry another name), bytes that are no UTF-8.
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || std::strchr("\"*/:<>?\\|", c) != nullptr)
            return false;
    if (name.back() == '.' || name.back() == ' ')
        return false;
    return valid_utf8(name);
}

const std::string *host_copy_name_of(const host_target &t)
{
    const auto &b = m.binding;
    if (!b.active || b.by_dos || t.drive != b.drive || t.dos_name != b.dos_name ||
        t.host_dir != b.host_dir)
        return nullptr;
    return b.older.empty() ? &b.name : &b.older;
}

int host_copy_status(const host_target &t, struct stat &lst)
{
    // One decision sees one answer, as for any lookup: a copy another process makes between the
    // look and the create is met when the copy takes its name. The binding gives the DOS name
    // one host name for the whole decision, so the memo knows the copy by the DOS name.
    // (A lookup of the source itself, in the same directory by the same DOS name, may have found
    // it under another name: not an answer for the copy's.)
    int error;
    if (host_recall_lookup(t.host_dir, t.dos_name, error, m.binding.recalled, lst) &&
        (error != 0 || m.binding.recalled == t.host_name))
        return error;
    if (const host_ahead_result *r = host_ahead_followed(t.host_dir, t.dos_name, t.host_name)) {
        error = r->stat_error;
        if (error == 0)
            lst = r->st;
    } else if (!m.binding.folds && host_cached_exactly(t.host_dir, t.host_name) == 0 &&
               host_listed_exactly(t.host_dir, t.host_name) == 0) {
        // As for any name: one the listing there lacks is asked of the listing (a first copy's
        // target), which costs the directory's status read alone. Where names fold, a status
        // read finds the other cases too, which a create would take.
        error = ENOENT;
    } else {
        error = fstatat(t.dir_fd, t.host_name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
        // The listing answers for the next names missing there, where it is kept true in place
        // (names that are their own DOS names).
        if (error == ENOENT && !m.binding.folds && t.host_name == t.dos_name)
            host_listed_exactly(t.host_dir, t.host_name);
    }
    host_remember_lookup(t.host_dir, t.dos_name, error, t.host_name, error == 0 ? &lst : nullptr);
    return error;
}

int dos_copy_source(const char *target, const char *source)
{
    HOST_ASSERT_MAIN();
    // A new decision (the search step before it forgot the lookups of the last one).
    auto &b = m.binding;
    b.active = b.by_dos = false;
    b.older.clear();
    host_target &t = m.copy_target;
    if (host_resolve_dir(target, t) != 0 || t.dos_name.empty())
        return 0;
    int result;
    const host_target *s = host_names_nothing(source) ? nullptr : host_resolve_once(source, result);
    // A source that is not there now: its target as always (the decision tells what is wrong).
    if (s == nullptr || result != 0 || !s->exists || s->is_root || S_ISDIR(s->st.st_mode))
        return 0;
    b.drive = t.drive;
    b.host_dir = t.host_dir;
    b.dos_name = t.dos_name;
    choose_name(*s, t);
    b.active = true;
    if (b.by_dos)
        return 0;
    if (!m.list_only && !b.older.empty() && host_door_rename_older(t, b.older, b.name) == 0)
        b.older.clear();
    return copy_number(b.name, b.folds);
}
