// The spine of a run: start-up, the one pass or walk, the finish, and the interrupt key.
#include <cstring>

#include "copy/back_up.h"
#include "run/command_line.h"
#include "run/run_control.h"
#include "run/made_copies.h"
#include "run/run_state.h"
#include "run/tvx_main.h"
#include "run/volume_label.h"
#include "select/source_pass.h"
#include "select/walk.h"

#ifndef TVX_VERSION
#define TVX_VERSION "1.0.0"
#endif

// The body of the usage text: what each argument is.
#define USAGE_BODY                                                                               \
    "Source\tFile path to back up (wild cards allowed--repeat if desired)\n"                    \
    "Target\tDestination of backed up files (must be directory or drive; default is\n"          \
    "\tcurrent directory/drive)\n"                                                              \
    "/A\tClear archive bit on copied files\n"                                                   \
    "/G\tBack up files globally from default drive\n"                                           \
    "/GS\tBack up files only from current & subordinate directories\n"                          \
    "/V\tCheck volume label(s) before copying"

const char usage_text[] =
    "Usage:  TVX source[...] [target] [/A] [/G[S]] [/Vdrive:label...]\n\n" USAGE_BODY;

// --help: the usage with every switch and option of this version, what the exit codes mean, a
// few examples, and what a Linux shell asks.
static const char help_text[] =
    "Usage:  TVX source[...] [target] [/A] [/G[S]] [/Vdrive:label...]\n"
    "            [/L] [/Q] [--verify]\n"
    "        TVX ? | --help | -h | --version\n"
    "\n" USAGE_BODY "\n"
    "/L\tList only: report what would be copied; copy, change and check nothing\n"
    "/Q\tQuiet: no banner and no \"Target still current\" lines\n"
    "--verify     Read each copy back from the target's medium and compare it\n"
    "             with what was written; one that differs is reported, not kept\n"
    "--help, -h   This text on standard output\n"
    "--version    The version\n"
    "\n"
    "Exit codes:\n"
    "  0  Ended with Ctrl-C (also after --help and --version)\n"
    "  1  Nothing copied: every file current, skipped or failed; or the usage\n"
    "     shown, or the command line refused\n"
    "  2  Some files copied, and some failed\n"
    "  3  Files copied, and none failed\n"
    "\n"
    "Examples:\n"
    "  tvx '*.DOC' A: /A           New and changed .DOC files of this directory\n"
    "                              to A:, their archive bits cleared\n"
    "  tvx '*.*' 'D:\\SAVE' /GS     Every file from here down into D:\\SAVE, flat\n"
    "  tvx C:/DOCS A: /VA:BACKUP1 /L\n"
    "                              What would go from C:\\DOCS to the disk\n"
    "                              labelled BACKUP1\n"
    "  tvx ./--notes.txt A:        A file whose name begins with --\n"
    "\n"
    "On Linux:\n"
    "  Quote patterns and backslashes from the shell:  tvx '*.DOC' 'A:\\ARC' /A\n"
    "  An argument beginning with / is a switch: write a host path with its drive\n"
    "  (C:/HOME/ANN, or C:\\HOME\\ANN quoted); one that is no switch of TVX is said.\n"
    "  An argument beginning with -- is an option: one TVX does not know is\n"
    "  refused (exit code 1). Write a file named --name (or -h) as ./--name.\n"
    "  Drives are host directories named in TVX_DRIVES, for example\n"
    "  TVX_DRIVES='C=/;A=/media/stick'; without it, C: is the host's /.\n"
    "  More in man tvx and in the README (/usr/share/doc/tvx/README.md when\n"
    "  installed from the package).\n";

void report_error(const char *text)
{
    dos_printf(DOS_STDERR, "%s\n", text);
}

void report_failure(const char *what, const char *path, const char *why)
{
    if (why != nullptr)
        dos_printf(DOS_STDERR, "%s %s: %s\n", what, path, why);
    else
        dos_printf(DOS_STDERR, "%s %s\n", what, path);
}

void finish_run()
{
    dos_change_dir(start_dir);
    forget_copies();
    // The count must not be on the screen before the copies are on the medium.
    if (files_copied != 0 && !list_only && dos_disk_reset() != 0)
        book_error();
    take_lost_copies();
    if (!no_summary)
        dos_printf(DOS_STDOUT,
                   list_only ? "\n%llu file(s) would be copied\n" : "\n%llu file(s) copied\n",
                   static_cast<unsigned long long>(files_copied));
    dos_exit(exit_code);
}

static void on_abort()
{
    // An incomplete copy carries the time of the interruption; a later run would take it for
    // current, so it goes.
    const char *incomplete = copy_in_progress;
    if (incomplete != nullptr)
        dos_delete(incomplete);
    forget_copies();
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

static void print_banner()
{
    dos_printf(DOS_STDOUT, "TVX  Backs up new and changed files\nVersion %s for Linux\n",
               TVX_VERSION);
}

static char fold(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whole-argument match without regard to case. The switches added here are matched whole, not by
// prefix like the original ones: /lib or /lost+found must not turn a run into a listing.
static bool same_word(const char *arg, const char *word)
{
    for (; *arg != '\0' && *word != '\0'; ++arg, ++word)
        if (fold(*arg) != fold(*word))
            return false;
    return *arg == *word;
}

static bool has_argument(int argc, char **argv, const char *word)
{
    for (int i = 1; i < argc; ++i)
        if (same_word(argv[i], word))
            return true;
    return false;
}

// --help, -h and --version anywhere answer on standard output and end the run with 0: a user who
// asks gets the answer, and nothing else happens.
static void answer_help_request(int argc, char **argv)
{
    if (has_argument(argc, argv, "--help") || has_argument(argc, argv, "-h")) {
        dos_printf(DOS_STDOUT, "%s", help_text);
        dos_exit(0);
    }
    if (has_argument(argc, argv, "--version")) {
        print_banner();
        dos_exit(0);
    }
}

// The spellings that mean a switch whatever the host holds: no host path warning for them.
static bool plain_switch(const char *arg)
{
    static const char *const words[] = {"/A", "/G", "/GS", "/L", "/Q", "/?"};
    for (const char *word : words)
        if (same_word(arg, word))
            return true;
    return fold(arg[1]) == 'v' && arg[2] != '\0' && arg[3] == ':';
}

static bool prefix_switch(const char *arg)
{
    char c = fold(arg[1]);
    return c == 'a' || c == 'g' || c == 'v';
}

// A slash argument is a switch, as on DOS; one that is no switch of ours (a typo such as /LIST,
// or a host path) gets one line. Read as a switch (after the last path, or beginning like one of
// the original switches) and naming an existing host path, it was most likely meant as that
// path: the line says how to write it. Otherwise the line says what the argument does: nothing,
// or, before the last path, it is searched as a source. Looked at before the arguments are
// upper-cased: host names are case-sensitive.
static void warn_slash_arguments(int argc, char **argv)
{
    int last_path = argc - 1;
    while (last_path > 0 && argv[last_path][0] == '/')
        --last_path;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg[0] != '/')
            continue;
        // "/?" is no switch here either, though DOS programs take it for help.
        bool is_switch = prefix_switch(arg) || same_word(arg, "/L") || same_word(arg, "/Q");
        bool source = i <= last_path;
        if (!plain_switch(arg) && (!source || prefix_switch(arg))) {
            char form[DOS_PATH_SIZE];
            int kind = dos_host_path_form(arg, form, sizeof form);
            if (kind == HOST_PATH_ON_DRIVE) {
                dos_printf(DOS_STDERR, "%s is read as a switch; write it with its drive, %s\n",
                           arg, form);
                continue;
            }
            if (kind == HOST_PATH_OFF_DRIVES) {
                dos_printf(DOS_STDERR,
                           "%s is read as a switch; it is on no drive in TVX_DRIVES\n", arg);
                continue;
            }
        }
        if (!is_switch)
            dos_printf(DOS_STDERR,
                       source ? "%s is not a switch of TVX; it is taken as a source\n"
                              : "%s is not a switch of TVX; it has no effect\n",
                       arg);
    }
}

// Under a walk, a target that names a place from the current directory of the walked drive (none,
// a relative one, the bare designator of that drive) gets copies in every directory visited. No
// target with only bare patterns is left out: every file found is then its own target, and
// nothing is copied at all.
static void warn_walked_target(char **argv)
{
    if (!global_mode)
        return;
    const char *rest = target_path;
    if (target_prefix_len >= 2 && target_path[1] == ':') {
        if (target_drive != dos_get_current_drive())
            return;
        rest += 2;
    }
    if (dos_is_separator(rest[0]))
        return;
    if (target_prefix_len == 0) {
        bool elsewhere = false;
        for (int i = 1; i <= source_count && !elsewhere; ++i)
            for (const char *p = argv[i]; *p != '\0'; ++p)
                if (*p == ':' || dos_is_separator(*p))
                    elsewhere = true;
        if (!elsewhere)
            return;
    }
    dos_printf(DOS_STDERR,
               "the target is relative: each directory the walk visits gets its own copies\n");
}

static void warn_bad_drive(const char *path, bool warned[256])
{
    if (path[0] == '\0' || path[1] != ':')
        return;
    unsigned char letter = static_cast<unsigned char>(path[0]);
    if (warned[letter] || dos_drive_valid(letter - 64))
        return;
    warned[letter] = true;
    dos_printf(DOS_STDERR, "Drive %c: is not in TVX_DRIVES\n", path[0]);
}

// Sources, the target and disks to wait for on drives the machine does not have: otherwise
// only "Couldn't open target", nothing at all, or a prompt no disk can answer would tell.
static void warn_bad_drives(int argc, char **argv)
{
    bool warned[256] = {};
    for (int i = 1; i <= source_count; ++i)
        warn_bad_drive(argv[i], warned);
    warn_bad_drive(target_path, warned);
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '/' && argv[i][1] == 'V' && std::strlen(argv[i]) >= 4)
            warn_bad_drive(argv[i] + 2, warned);
}

// The Linux-style options (the DOS switches begin with '/'; /V is taken by volume labels) are
// taken out of argv, so that the counting of sources and the target never sees them. The count
// left.
static int take_linux_options(int argc, char **argv)
{
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (same_word(argv[i], "--verify"))
            verify = 1;
        else
            argv[kept++] = argv[i];
    }
    if (kept < argc)
        argv[kept] = nullptr;
    return kept;
}

// What is left beginning with "--" once the options were taken is a typo (--verfy) or an option of
// another program: taken as a source or the target, it would turn a run into a different one.
static void refuse_unknown_options(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-' || argv[i][1] != '-')
            continue;
        dos_printf(DOS_STDERR, "Unknown option %s\n", argv[i]);
        report_error(usage_text);
        dos_exit(1);
    }
}

int start_up(int argc, char **argv)
{
    answer_help_request(argc, argv);
    quiet = has_argument(argc, argv, "/Q") ? 1 : 0;
    list_only = has_argument(argc, argv, "/L") ? 1 : 0;
    dos_set_list_only(list_only != 0);
    if (!quiet)
        print_banner();
    refuse_unknown_options(argc, argv);
    refuse_overlong_input(argc, argv);
    if (dos_get_current_dir(0, start_dir, sizeof start_dir) != 0)
        start_dir[0] = '\0';
    set_abort_handler("Aborted at your request", 0);
    warn_slash_arguments(argc, argv);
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
    warn_bad_drives(argc, argv);
    warn_walked_target(argv);
    // A listing asks for no disk: it reads what is there now.
    if (!list_only)
        check_volume_labels(argc, argv);
    if (verify && !list_only)
        dos_set_verify(true);
    return 1;
}

void tvx_main(int argc, char **argv)
{
    init_run_state();
    argc = take_linux_options(argc, argv);
    if (start_up(argc, argv)) {
        const char *walk = find_switch(argc, argv, "/G");
        if (walk != nullptr)
            walk_tree(back_up_sources,
                      {.from_root = *walk != 'S', .include_hidden = 1, .return_at_end = 1}, argv);
        else
            back_up_sources(argv);
        if (walk != nullptr)
            report_unmatched_sources(argv);
    }
    finish_run();
}
