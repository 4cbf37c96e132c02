#include "select/walk.h"

#include <cstring>

#include "run/path_text.h"
#include "run/run_control.h"
#include "run/run_state.h"
#include "select/source_pass.h"

// Where the walk stopped short: a directory it could not enter or list. Its files were not
// backed up, so the run counts it as a failure.
static void report_unentered(const char *here, const char *name, const char *why)
{
    char path[DOS_PATH_SIZE] = {};
    append_text(path, sizeof path, here);
    if (name[0] != '\0' && std::strlen(here) != 3)
        append_text(path, sizeof path, "\\");
    append_text(path, sizeof path, name);
    report_failure("Couldn't enter directory", path, why);
    book_error();
}

// The reason DOS itself has: the current-directory string holds 79 characters.
static const char too_long[] = "its DOS path would be longer than 79 characters";

// Changes into a subdirectory of the current one. A directory that cannot be entered, or whose
// path would not fit the current-directory string, is passed over.
static int enter_directory(const char *name)
{
    char here[DOS_CURDIR_SIZE] = {};
    if (dos_get_current_dir(0, here, sizeof here) != 0)
        here[0] = '\0';
    std::size_t inside_len =
        std::strlen(here) + (std::strlen(here) == 3 ? 0 : 1) + std::strlen(name);
    const char *why = too_long;
    if (dos_change_dir(name) == 0) {
        char inside[DOS_CURDIR_SIZE];
        if (dos_get_current_dir(0, inside, sizeof inside) == 0)
            return 0;
        dos_change_dir("..");
    } else if (inside_len < DOS_CURDIR_SIZE) {
        why = dos_failure_reason();
    }
    report_unentered(here, name, why);
    return 1;
}

void walk_tree(void (*routine)(char **argv), walk_options options, char **argv)
{
    std::uint16_t mask = ATTR_DIRECTORY;
    if (options.include_hidden)
        mask |= ATTR_HIDDEN;
    char saved[DOS_CURDIR_SIZE] = {};
    if (options.from_root) {
        if (dos_get_current_dir(0, saved, sizeof saved) != 0)
            saved[0] = '\0';
        dos_change_dir("\\");
    }
    // The search for subdirectories starts before the source pass, so that a directory whose
    // entries cannot be listed is reported once, here, instead of passing for an empty one. The
    // search keeps its own record: the source pass does not disturb it.
    find_record rec;
    int found = dos_find_first("*.*", mask, &rec);
    char here[DOS_CURDIR_SIZE] = {};
    if (dos_get_current_dir(0, here, sizeof here) != 0)
        here[0] = '\0';
    if (listing_failed(found)) {
        report_unentered(here, "", dos_failure_reason());
    } else {
        routine(argv);
        for (; found == 0; found = dos_find_next(&rec)) {
            if ((rec.attrib & ATTR_DIRECTORY) == 0 || rec.name[0] == '.')
                continue;
            if (enter_directory(rec.name) != 0)
                continue;
            walk_options below = {.from_root = 0, .include_hidden = options.include_hidden,
                                  .return_at_end = 0};
            walk_tree(routine, below, argv);
            dos_change_dir("..");
        }
        // Subdirectories after the point where the listing failed were not visited.
        if (listing_failed(found)) {
            report_failure("Couldn't list directory", here, dos_failure_reason());
            book_error();
        }
    }
    if (options.return_at_end && options.from_root)
        dos_change_dir(saved);
}
