/*
 * Keeps the settings and counts a run's stages share, and turns failures into its exit code.
 * init_run_state must precede option parsing, since it clears the options too.
 */
#include "run/run_state.h"

#include <cstring>

#include "run/made_copies.h"
#include "select/source_pass.h"

char target_path[DOS_PATH_SIZE];
std::uint16_t target_prefix_len;
std::int16_t target_drive;
std::int16_t source_count;
char start_dir[DOS_PATH_SIZE];
std::uint64_t files_copied;
std::uint16_t exit_code = 1;
int had_error;
int check_space;
int clear_archive;
int global_mode;
int no_summary;
int list_only;
int quiet;
int verify;
const char *abort_message;
std::uint16_t abort_code;
// Volatile because the interrupt routine reads it, and deletes the file it names.
const char *volatile copy_in_progress;

void init_run_state()
{
    std::memset(target_path, 0, sizeof target_path);
    target_prefix_len = 0;
    target_drive = 0;
    source_count = 0;
    std::memset(start_dir, 0, sizeof start_dir);
    files_copied = 0;
    exit_code = 1;
    had_error = 0;
    check_space = 0;
    clear_archive = 0;
    global_mode = 0;
    no_summary = 0;
    list_only = 0;
    quiet = 0;
    verify = 0;
    abort_message = nullptr;
    abort_code = 0;
    copy_in_progress = nullptr;
    // Forgets the table's blocks without freeing them; forget_copies is the call that frees.
    start_copies();
    forget_matches();
}

void book_error()
{
    if (files_copied != 0)
        exit_code = 2;
    had_error = 1;
}

void take_lost_copies()
{
    std::uint32_t lost = dos_lost_copies();
    if (lost == 0)
        return;
    // Lowered before book_error, which tests the count: 5 copied and 2 lost leaves 3, code 2.
    files_copied = lost >= files_copied ? 0 : files_copied - lost;
    book_error();
    // With none left, book_error kept the earlier code.
    if (files_copied == 0)
        exit_code = 1;
}
