// The spine of a run: start-up, the one pass or walk, the finish, and the interrupt key.
#include <cstring>

#include "copy/back_up.h"
#include "run/command_line.h"
#include "run/run_control.h"
#include "run/run_state.h"
#include "run/tvx_main.h"
#include "run/volume_label.h"
#include "select/source_pass.h"
#include "select/walk.h"

#ifndef TVX_VERSION
#define TVX_VERSION "1.0.0"
#endif

const char usage_text[] =
    "Usage:  TVX source[...] [target] [/A] [/G[S]] [/Vdrive:label...]\n\n"
    "Source\tFile path to back up (wild cards allowed--repeat if desired)\n"
    "Target\tDestination of backed up files (must be directory or drive; default is\n"
    "\tcurrent directory/drive)\n"
    "/A\tClear archive bit on copied files\n"
    "/G\tBack up files globally from default drive\n"
    "/GS\tBack up files only from current & subordinate directories\n"
    "/V\tCheck volume label(s) before copying";

void report_error(const char *text)
{
    dos_printf(DOS_STDERR, "%s\n", text);
}

void finish_run()
{
    dos_change_dir(start_dir);
    // The count must not be on the screen before the copies are on the medium.
    if (files_copied != 0 && dos_disk_reset() != 0)
        book_error();
    take_lost_copies();
    if (!no_summary)
        dos_printf(DOS_STDOUT, "\n%u file(s) copied\n", static_cast<unsigned>(files_copied));
    dos_exit(exit_code);
}

static void on_abort()
{
    // An incomplete copy carries the time of the interruption; a later run would take it for
    // current, so it goes.
    const char *incomplete = copy_in_progress;
    if (incomplete != nullptr)
        dos_delete(incomplete);
    if (abort_message != nullptr)
        dos_printf(DOS_STDOUT, "%s\n", abort_message);
    dos_exit(abort_code);
}

void set_abort_handler(const char *message, std::uint16_t code)
{
    abort_message = message;
    abort_code = code;
    dos_set_interrupt_routine(on_abort);
}

// DOS never hands over an argument or a current directory longer than its buffers; a Linux
// shell can, and the fixed buffers below must neither cut nor overrun them.
static void refuse_overlong_input(int argc, char **argv)
{
    // source_count is 16 bits wide.
    if (argc > 0x7FFF) {
        report_error("Too many arguments (at most 32766)");
        dos_exit(1);
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strlen(argv[i]) > DOS_ARG_MAX) {
            dos_printf(DOS_STDERR, "Argument %d is longer than %u characters\n", i,
                       static_cast<unsigned>(DOS_ARG_MAX));
            dos_exit(1);
        }
    }
    char probe[DOS_CURDIR_SIZE];
    if (dos_get_current_dir(0, probe, sizeof probe) != 0) {
        dos_printf(DOS_STDERR, "Current directory is longer than %u characters in DOS form\n",
                   static_cast<unsigned>(DOS_CURDIR_SIZE - 1));
        dos_exit(1);
    }
}

int start_up(int argc, char **argv)
{
    dos_printf(DOS_STDOUT, "TVX  Backs up new and changed files\nVersion %s for Linux\n",
               TVX_VERSION);
    refuse_overlong_input(argc, argv);
    if (dos_get_current_dir(0, start_dir, sizeof start_dir) != 0)
        start_dir[0] = '\0';
    set_abort_handler("Aborted at your request", 0);
    uppercase_args(argc, argv);
    if (find_switch(argc, argv, "/G") != nullptr)
        global_mode = 1;
    if (find_switch(argc, argv, "/A") != nullptr)
        clear_archive = 1;
    if (argc == 1 || find_switch(argc, argv, "?") != nullptr) {
        report_error(usage_text);
        no_summary = 1;
        return 0;
    }
    parse_target(argc, argv);
    check_volume_labels(argc, argv);
    return 1;
}

void tvx_main(int argc, char **argv)
{
    init_run_state();
    if (start_up(argc, argv)) {
        const char *walk = find_switch(argc, argv, "/G");
        if (walk != nullptr)
            walk_tree(back_up_sources,
                      {.from_root = *walk != 'S', .include_hidden = 1, .return_at_end = 1}, argv);
        else
            back_up_sources(argv);
    }
    finish_run();
}
