#include "copy/back_up.h"

#include <cstdint>
#include <cstring>

#include "copy/copy_file.h"
#include "run/run_control.h"
#include "run/made_copies.h"
#include "run/run_state.h"

int file_exists(const char *path)
{
    return dos_exists(path) ? 1 : 0;
}

// What the decision needs to know of the two files; a size or time that could not be read
// stays unknown.
struct file_figures {
    bool target_exists;
    bool source_known;
    bool target_known;
    std::uint32_t source_size;
    std::uint32_t source_time;
    std::uint32_t target_size;
    std::uint32_t target_time;
};

static std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b)
{
    // A wrap would turn a roomy disk into "Not enough room", or even "Target full".
    return a > UINT32_MAX - b ? UINT32_MAX : a + b;
}

// Messages the line's end is compared with.
static const char target_current[] = "Target still current";
static const char copied[] = "Copied";
static const char would_copy[] = "Would be copied";
// Also the end of a copy's line that did not read back as written.
static const char write_failed[] = "Couldn't write target";

// Under /L a copy this run would have made stands where the target is: a later source with the
// same name is measured against it, as the real run would measure it against the copy.
static const char *check_listed_currency(const char *source, const made_copy *made,
                                         file_figures *f)
{
    f->target_exists = true;
    if (dos_file_status(source, &f->source_size, &f->source_time) != 0) {
        book_error();
        return "Couldn't open source";
    }
    f->source_known = true;
    f->target_known = true;
    f->target_time = made->source_time;
    f->target_size = 0;
    if (!(f->source_time > f->target_time))
        return target_current;
    return nullptr;
}

// Step 2: is the copy in the target current? Returns the message that stops the copy, or
// nullptr to go ahead.
static const char *check_currency(const char *source, file_figures *f)
{
    f->target_exists = file_exists(target_path) != 0;
    if (!f->target_exists)
        return nullptr;
    if (dos_file_status(source, &f->source_size, &f->source_time) != 0) {
        // Found by the search a moment ago, gone now.
        book_error();
        return "Couldn't open source";
    }
    f->source_known = true;
    // A target whose status cannot be read is copied over; the open will tell.
    if (dos_file_status(target_path, &f->target_size, &f->target_time) != 0)
        return nullptr;
    f->target_known = true;
    // Two seconds is all a DOS stamp tells: where both files keep finer times, those decide, so
    // that a source changed within the stamp's two seconds (or across a clock turned back) is
    // not taken for current.
    int newer = dos_source_newer(source, target_path);
    if (newer == DOS_NOT_NEWER || (newer == DOS_NEWER_BY_STAMP && !(f->source_time > f->target_time)))
        return target_current;
    return nullptr;
}

// Step 3, only once a write has failed: is there room? Ends the run when the disk is full.
static const char *check_room(const char *source, file_figures *f)
{
    std::uint16_t avail = 0;
    std::uint16_t total = 0;
    std::uint16_t sectors = 0;
    std::uint16_t bytes = 0;
    // A drive that cannot tell its free space is tried all the same; a failed write is handled.
    if (dos_get_free_space(target_drive, &avail, &total, &sectors, &bytes) != 0)
        return nullptr;
    std::uint32_t free_bytes = static_cast<std::uint32_t>(avail) * sectors * bytes;
    if (f->target_exists) {
        if (f->target_known)
            free_bytes = saturating_add(free_bytes, f->target_size);
    } else if (dos_file_status(source, &f->source_size, &f->source_time) != 0) {
        book_error();
        return "Couldn't open source";
    }
    if (free_bytes == 0) {
        book_error();
        dos_printf(DOS_STDOUT, "Target full\n");
        finish_run();
    }
    if (f->source_size > free_bytes)
        return "Not enough room";
    return nullptr;
}

// Why a file failed, taken from the host at once and said on the error stream once its report
// line has ended, so that the line stays as it is.
struct failure_note {
    const char *what;     // nullptr: nothing to say
    const char *path;
    const char *why;      // the host's words, or nullptr
    bool said_without;    // said even when the host gives no reason
};

static void note_failure(failure_note *note, const char *what, const char *path)
{
    note->what = what;
    note->path = path;
    note->why = dos_failure_reason();
    note->said_without = false;
}

static void say_failure(const failure_note *note)
{
    if (note->what != nullptr && (note->why != nullptr || note->said_without))
        report_failure(note->what, note->path, note->why);
}

// A clear that fails leaves the copy counted, the exit code as it was: only its line says so.
static void clear_archive_bit(const char *source, failure_note *note)
{
    std::uint16_t attrib = 0;
    if (dos_get_attributes(source, &attrib) == 0 &&
        dos_set_attributes(source, static_cast<std::uint16_t>(attrib & ~ATTR_ARCHIVE)) != 0) {
        note_failure(note, "Couldn't clear the archive attribute of", source);
        note->said_without = true;
    }
}

// Step 4: the copy and what its outcome means for the run.
static const char *copy_and_book(const char *source, failure_note *note)
{
    switch (copy_file(source, target_path)) {
    case COPY_DONE:
        ++files_copied;
        exit_code = had_error ? 2 : 3;
        if (clear_archive)
            clear_archive_bit(source, note);
        return copied;
    case COPY_SOURCE_OPEN_FAILED:
        note_failure(note, "Couldn't open source", source);
        book_error();
        return "Couldn't open source";
    case COPY_TARGET_OPEN_FAILED: {
        const char *why = dos_failure_reason();
        std::uint16_t attrib = 0;
        if (dos_get_attributes(target_path, &attrib) == 0 && (attrib & ATTR_READ_ONLY) != 0) {
            book_error();
            return "Target is read only";
        }
        book_error();
        if (why != nullptr)
            report_failure("Couldn't open target", target_path, why);
        else
            report_error("Couldn't open target");
        finish_run();
    }
    case COPY_WRITE_FAILED:
        note_failure(note, write_failed, target_path);
        dos_delete(target_path);  // the space goes back before the next file's check
        book_error();
        check_space = 1;
        return write_failed;
    case COPY_READ_FAILED:
        note_failure(note, "Couldn't read source", source);
        // Stamped like its source, the incomplete copy would pass for current next time.
        dos_delete(target_path);
        book_error();
        return "Couldn't read source";
    case COPY_NO_MEMORY:
    default:
        book_error();
        report_error("Insufficient memory");
        finish_run();
    }
}

// /L in place of step 4: the outcome the copy would most likely have, with nothing written. A
// read-only target is found by its attribute, as the failed open would find it.
static const char *list_and_book(const char *source, const made_copy *made, file_figures *f)
{
    std::uint16_t attrib = 0;
    if (made == nullptr && f->target_exists && dos_get_attributes(target_path, &attrib) == 0 &&
        (attrib & ATTR_READ_ONLY) != 0) {
        book_error();
        return "Target is read only";
    }
    if (!f->source_known && dos_file_status(source, &f->source_size, &f->source_time) != 0) {
        book_error();
        return "Couldn't open source";
    }
    f->source_known = true;
    ++files_copied;
    exit_code = had_error ? 2 : 3;
    return would_copy;
}

// The error-stream line for a copy that takes the place of one made in this run from another
// source: the flat target keeps only the last of them, and the report lines alone do not say so.
static void report_replaced(const char *source, const made_copy *made)
{
    if (made == nullptr || std::strcmp(made->source, source) == 0)
        return;
    dos_printf(DOS_STDERR, list_only ? "Copy of %s in %s would be replaced by %s\n"
                                     : "Copy of %s in %s replaced by %s\n",
               made->source, target_path, source);
}

// The same, for a later source of the same name that is not newer: its line says the target is
// current, though what the target holds is the other file's copy, and this one has none.
static void report_kept(const char *source, const made_copy *made)
{
    // A walk that visits the target meets the copies there as their own targets.
    if (made == nullptr || std::strcmp(made->source, source) == 0 ||
        same_path(source, target_path))
        return;
    dos_printf(DOS_STDERR,
               list_only ? "Copy of %s in %s would be kept; %s is not newer and would not be "
                           "backed up\n"
                         : "Copy of %s in %s kept; %s is not newer and is not backed up\n",
               made->source, target_path, source);
}

static void open_report_line(const char *source)
{
    dos_printf(DOS_STDOUT, "%-40s   ", source);
}

void back_up_file(const char *source)
{
    // Every look at the target from here on finds this source's own copy.
    int copy = dos_copy_source(target_path, source);
    // Quiet lines wait for the decision: a current file prints nothing at all.
    if (!quiet)
        open_report_line(source);
    file_figures figures = {};
    made_copy earlier;
    const made_copy *made = copy_made_at(target_path, copy, &earlier) ? &earlier : nullptr;
    const char *message = list_only && made != nullptr
                              ? check_listed_currency(source, made, &figures)
                              : check_currency(source, &figures);
    if (quiet) {
        if (message == target_current) {
            report_kept(source, made);
            return;
        }
        open_report_line(source);
    }
    if (message == nullptr && check_space)
        message = check_room(source, &figures);
    failure_note note = {};
    if (message == nullptr)
        message = list_only ? list_and_book(source, made, &figures) : copy_and_book(source, &note);
    if (message == copied)
        dos_end_copy_line(copied, write_failed);
    else
        dos_printf(DOS_STDOUT, "%s\n", message);
    say_failure(&note);
    if (message == target_current)
        report_kept(source, made);
    if (message == copied || message == would_copy) {
        report_replaced(source, made);
        // The time is known under /L, which alone reads it back. One pattern searched in one
        // directory meets each name once: there is nothing to replace and nothing to forecast,
        // and a directory of 200,000 files need not be held twice.
        if (list_only || global_mode || source_count > 1)
            note_copy_made(target_path, copy, source, figures.source_time);
    }
    take_lost_copies();
}
