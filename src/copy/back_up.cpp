#include "copy/back_up.h"

#include <cstdint>

#include "copy/copy_file.h"
#include "run/run_control.h"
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
    if (!(f->source_time > f->target_time))
        return "Target still current";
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

static void clear_archive_bit(const char *source)
{
    std::uint16_t attrib = 0;
    if (dos_get_attributes(source, &attrib) == 0)
        dos_set_attributes(source, static_cast<std::uint16_t>(attrib & ~ATTR_ARCHIVE));
}

// Step 4: the copy and what its outcome means for the run.
static const char *copy_and_book(const char *source)
{
    switch (copy_file(source, target_path)) {
    case COPY_DONE:
        ++files_copied;
        exit_code = had_error ? 2 : 3;
        if (clear_archive)
            clear_archive_bit(source);
        return "Copied";
    case COPY_SOURCE_OPEN_FAILED:
        book_error();
        return "Couldn't open source";
    case COPY_TARGET_OPEN_FAILED: {
        std::uint16_t attrib = 0;
        if (dos_get_attributes(target_path, &attrib) == 0 && (attrib & ATTR_READ_ONLY) != 0) {
            book_error();
            return "Target is read only";
        }
        book_error();
        report_error("Couldn't open target");
        finish_run();
    }
    case COPY_WRITE_FAILED:
        dos_delete(target_path);  // the space goes back before the next file's check
        book_error();
        check_space = 1;
        return "Couldn't write target";
    case COPY_READ_FAILED:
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

void back_up_file(const char *source)
{
    dos_printf(DOS_STDOUT, "%-40s   ", source);
    file_figures figures = {};
    const char *message = check_currency(source, &figures);
    if (message == nullptr && check_space)
        message = check_room(source, &figures);
    if (message == nullptr)
        message = copy_and_book(source);
    dos_printf(DOS_STDOUT, "%s\n", message);
    take_lost_copies();
}
