#include "select/walk.h"

#include <cstring>

#include "run/run_state.h"

// Changes into a subdirectory of the current one. A directory that cannot be entered, or whose
// path would not fit the current-directory string, is passed over: its files were not backed
// up, so the run counts it as a failure.
static int enter_directory(const char *name)
{
    char here[DOS_CURDIR_SIZE] = {};
    if (dos_get_current_dir(0, here, sizeof here) != 0)
        here[0] = '\0';
    const char *separator = std::strlen(here) == 3 ? "" : "\\";
    if (dos_change_dir(name) == 0) {
        char inside[DOS_CURDIR_SIZE];
        if (dos_get_current_dir(0, inside, sizeof inside) == 0)
            return 0;
        dos_change_dir("..");
    }
    dos_printf(DOS_STDERR, "Couldn't enter directory %s%s%s\n", here, separator, name);
    book_error();
    return 1;
}

void walk_tree(void (*routine)(char **argv), int from_root, int include_hidden, int return_at_end,
               char **argv)
{
    std::uint16_t mask = ATTR_DIRECTORY;
    if (include_hidden)
        mask |= ATTR_HIDDEN;
    char saved[DOS_CURDIR_SIZE] = {};
    if (from_root) {
        if (dos_get_current_dir(0, saved, sizeof saved) != 0)
            saved[0] = '\0';
        dos_change_dir("\\");
    }
    routine(argv);
    find_record rec;
    if (dos_find_first("*.*", mask, &rec) == 0) {
        do {
            if ((rec.attrib & ATTR_DIRECTORY) == 0 || rec.name[0] == '.')
                continue;
            if (enter_directory(rec.name) != 0)
                continue;
            walk_tree(routine, 0, include_hidden, 0, argv);
            dos_change_dir("..");
        } while (dos_find_next(&rec) == 0);
    }
    if (return_at_end && from_root)
        dos_change_dir(saved);
}
