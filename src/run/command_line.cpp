/*
 * Sorts the argument list into switches, sources and target. Switches are looked up by prefix,
 * while paths are counted back from the end into the shared run state. uppercase_args must run
 * before parse_target, which computes the drive number from a capital letter.
 */
#include "run/command_line.h"

#include <cstring>

#include "run/path_text.h"
#include "run/run_control.h"
#include "run/run_state.h"

void uppercase_args(int argc, char **argv)
{
    for (int i = argc - 1; i >= 0; --i)
        for (char *p = argv[i]; *p != '\0'; ++p)
            *p = dos_upper(*p);
}

char *find_switch(int argc, char **argv, const char *prefix)
{
    char *found = nullptr;
    std::size_t len = std::strlen(prefix);
    for (int i = 1; i < argc; ++i) {
        std::size_t k = 0;
        while (k < len && argv[i][k] != '\0' &&
               dos_upper(argv[i][k]) == dos_upper(prefix[k]))
            ++k;
        // A later match replaces an earlier one; for "/G", the argument "/GS" yields a pointer to
        // "S", and a bare "/G" one to its closing null.
        if (k == len)
            found = argv[i] + len;
    }
    return found;
}

static int16_t as_count(int n)
{
    return static_cast<int16_t>(n);
}

void parse_target(int argc, char **argv)
{
    std::memset(target_path, 0, sizeof target_path);
    int n = argc - 1;
    // Only trailing switches are dropped; one standing between paths still counts in n.
    while (n > 0 && argv[n][0] == '/')
        --n;
    if (n == 0) {
        report_error(usage_text);
        finish_run();
    }
    if (n == 1) {
        source_count = 1;
    } else {
        const char *arg = argv[n];
        std::size_t len = std::strlen(arg);
        std::uint16_t attrib = 0;
        if (len == 2 && arg[1] == ':') {
            // Three bytes take the closing null along.
            std::memcpy(target_path, arg, 3);
            target_prefix_len = 2;
            source_count = as_count(n - 1);
        } else if (len > 0 && dos_get_attributes(arg, &attrib) == 0 &&
                   (attrib & ATTR_DIRECTORY) != 0) {
            // Arguments are at most DOS_ARG_MAX long, so the prefix and its backslash fit.
            std::memcpy(target_path, arg, len + 1);
            // A closing '/' is a separator too; a second one would make an empty name.
            if (!dos_is_separator(arg[len - 1]))
                target_path[len++] = '\\';
            target_prefix_len = static_cast<std::uint16_t>(len);
            source_count = as_count(n - 1);
        } else {
            // The last path is no directory, so it counts as a source and target_path stays empty.
            source_count = as_count(n);
        }
    }
    // 'A' is 65, so "A:" gives drive 1.
    if (target_path[0] != '\0' && target_path[1] == ':')
        target_drive = static_cast<int16_t>(target_path[0] - 64);
    else
        target_drive = static_cast<int16_t>(dos_get_current_drive());
}
