#include "select/source_pass.h"

#include <cstring>

#include "copy/back_up.h"
#include "run/path_text.h"
#include "run/run_control.h"
#include "run/run_state.h"

// Which sources have matched a file, or had their failed listing said, in this run: one bit per
// source (source_count is at most 32,767).
static unsigned char matched[0x8000 / 8];

void forget_matches()
{
    std::memset(matched, 0, sizeof matched);
}

static void note_matched(int i)
{
    matched[i / 8] = static_cast<unsigned char>(matched[i / 8] | 1u << (i % 8));
}

// A source that matched nothing is said: a typo, or an unquoted shell glob turned into host
// names, would otherwise pass in silence. A slash argument was already said at the start.
static void report_unmatched(char **argv, int i)
{
    const char *arg = argv[i];
    if ((matched[i / 8] & 1u << (i % 8)) != 0 || arg[0] == '/')
        return;
    // A drive the machine lacks was said at the start.
    if (arg[0] != '\0' && arg[1] == ':' && !dos_drive_valid((arg[0] & ~0x20) - 64))
        return;
    dos_printf(DOS_STDERR, "%s matched no file\n", argv[i]);
}

void report_unmatched_sources(char **argv)
{
    for (int i = 1; i <= source_count; ++i)
        report_unmatched(argv, i);
}

void full_path_of(const char *name, char *out)
{
    char cwd[DOS_CURDIR_SIZE] = {};
    if (dos_get_current_dir(0, cwd, sizeof cwd) != 0)
        cwd[0] = '\0';
    out[0] = '\0';
    // cwd is under 80 bytes and name under 13, so the 144-byte buffer always holds them.
    append_text(out, DOS_PATH_SIZE, cwd);
    if (std::strlen(cwd) != 3)
        append_text(out, DOS_PATH_SIZE, "\\");
    append_text(out, DOS_PATH_SIZE, name);
}

bool listing_failed(int found)
{
    return found != 0 && found != DOS_ERR_NO_MORE_FILES && found != DOS_ERR_FILE_NOT_FOUND &&
           found != DOS_ERR_PATH_NOT_FOUND && found != DOS_ERR_INVALID_DRIVE;
}

// Length of the drive part (2 or 0) and of the directory part after it.
static void split_pattern(const char *pattern, std::size_t *drive_len, std::size_t *dir_len)
{
    *drive_len = pattern[0] != '\0' && pattern[1] == ':' ? 2 : 0;
    *dir_len = 0;
    for (std::size_t i = *drive_len; pattern[i] != '\0'; ++i)
        if (dos_is_separator(pattern[i]))
            *dir_len = i + 1 - *drive_len;
}

// A directory whose entries cannot be listed must not pass for an empty one: one line names it
// (as typed, or the current directory of the pattern's drive) and the run counts a failure.
static void report_unlisted(const char *pattern, std::size_t drive_len, std::size_t dir_len)
{
    const char *why = dos_failure_reason();
    char dir[DOS_PATH_SIZE] = {};
    if (dir_len == 0) {
        int drive = drive_len == 0 ? 0 : (pattern[0] & ~0x20) - 64;
        if (dos_get_current_dir(drive, dir, DOS_CURDIR_SIZE) != 0)
            append_text(dir, sizeof dir, pattern, drive_len);
    } else {
        // A walk searches a relative directory in every directory it visits: say which.
        if (global_mode && drive_len == 0 && !dos_is_separator(pattern[0]) &&
            dos_get_current_dir(0, dir, DOS_CURDIR_SIZE) == 0 && std::strlen(dir) != 3)
            append_text(dir, sizeof dir, "\\");
        // Without its closing separator, unless that is all there is ("\", "C:\").
        std::size_t len = drive_len + dir_len - (dir_len > 1 ? 1 : 0);
        append_text(dir, sizeof dir, pattern, len);
    }
    report_failure("Couldn't list directory", dir, why);
    book_error();
}

// The full path of a match under a walk: the directory the pattern's drive and directory parts
// name from where the walk is now, and the name. A pattern with no directory part searches the
// visited directory itself, so that is full_path_of; one with a directory part names its own
// directory (below the visited one when relative), and the path must say that one. 0, or 1 when
// the full form does not fit (the caller then uses the pattern's own form).
static int walked_source(const char *pattern, std::size_t drive_len, std::size_t dir_len,
                         const char *name, char *out)
{
    if (drive_len == 0 && dir_len == 0) {
        full_path_of(name, out);
        return 0;
    }
    const char *dir = pattern + drive_len;
    char base[DOS_CURDIR_SIZE] = {};
    if (dos_is_separator(dir[0])) {
        // Absolute on its drive: the drive's letter, then the directory as typed.
        if (drive_len != 0)
            append_text(base, sizeof base, pattern, 2);
        else if (dos_get_current_dir(0, base, sizeof base) == 0)
            base[2] = '\0';
    } else {
        int drive = drive_len == 0 ? 0 : (pattern[0] & ~0x20) - 64;
        if (dos_get_current_dir(drive, base, sizeof base) != 0)
            return 1;
        if (std::strlen(base) != 3)
            append_text(base, sizeof base, "\\");
    }
    out[0] = '\0';
    if (append_text(out, DOS_PATH_SIZE, base) != 0 ||
        append_text(out, DOS_PATH_SIZE, dir, dir_len) != 0 ||
        append_text(out, DOS_PATH_SIZE, name) != 0)
        return 1;
    return 0;
}

static void back_up_matches(const char *pattern, int i)
{
    std::size_t drive_len = 0;
    std::size_t dir_len = 0;
    split_pattern(pattern, &drive_len, &dir_len);
    find_record rec;
    int found = dos_find_first(pattern, ATTR_HIDDEN, &rec);
    if (listing_failed(found))
        report_unlisted(pattern, drive_len, dir_len);
    // A failed listing was said, and so was a drive missing from the machine (at the start).
    if (found == 0 || found == DOS_ERR_INVALID_DRIVE || listing_failed(found))
        note_matched(i);
    if (found != 0)
        return;
    do {
        char source[DOS_PATH_SIZE] = {};
        if (!global_mode || walked_source(pattern, drive_len, dir_len, rec.name, source) != 0) {
            source[0] = '\0';
            if (append_text(source, sizeof source, pattern, drive_len + dir_len) != 0 ||
                append_text(source, sizeof source, rec.name) != 0)
                continue;  // cannot happen: arguments are at most 127 bytes
        }
        std::memset(target_path + target_prefix_len, 0, DOS_PATH_SIZE - target_prefix_len);
        append_text(target_path, DOS_PATH_SIZE, rec.name);
        back_up_file(source);
    } while ((found = dos_find_next(&rec)) == 0);
    // A listing that fails part way has not given the rest of its files.
    if (listing_failed(found))
        report_unlisted(pattern, drive_len, dir_len);
}

void back_up_sources(char **argv)
{
    for (int i = 1; i <= source_count; ++i) {
        char pattern[DOS_PATH_SIZE] = {};
        if (append_text(pattern, sizeof pattern, argv[i]) != 0)
            continue;  // refused at start: longer than any argument DOS can pass
        std::uint16_t attrib = 0;
        if (dos_get_attributes(pattern, &attrib) == 0 && (attrib & ATTR_DIRECTORY) != 0) {
            std::size_t len = std::strlen(pattern);
            if (len == 0 || !dos_is_separator(pattern[len - 1]))
                append_text(pattern, sizeof pattern, "\\");
            append_text(pattern, sizeof pattern, "*.*");
        }
        back_up_matches(pattern, i);
        if (!global_mode)
            report_unmatched(argv, i);
    }
}
