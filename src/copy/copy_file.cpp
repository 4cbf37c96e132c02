#include "copy/copy_file.h"

#include <cstdint>

#include "run/run_state.h"

// The largest block the heap gives now, stepping down a byte at a time as DOS programs did.
static void *allocate_chunk(std::uint16_t *size)
{
    std::uint16_t want = dos_largest_block();
    for (; want > 0; --want) {
        void *block = dos_alloc(want);
        if (block != nullptr) {
            *size = want;
            return block;
        }
    }
    *size = 0;
    return nullptr;
}

static int copy_bytes(int from, int to, void *buffer, std::uint16_t size)
{
    for (;;) {
        std::uint16_t got = dos_read(from, buffer, size);
        if (got == DOS_IO_FAILED)
            return COPY_READ_FAILED;
        if (got == 0)
            return COPY_DONE;
        if (dos_write(to, buffer, got) != got)
            return COPY_WRITE_FAILED;
    }
}

int copy_file(const char *source, const char *target)
{
    std::uint16_t size = 0;
    void *buffer = allocate_chunk(&size);
    if (buffer == nullptr)
        return COPY_NO_MEMORY;

    // An existing target is cut, not deleted and made anew, so it keeps its own attributes.
    bool target_exists = dos_exists(target);
    int outcome = COPY_DONE;
    int from = dos_open_read(source);
    int to = -1;
    if (from < 0) {
        outcome = COPY_SOURCE_OPEN_FAILED;
    } else {
        to = target_exists ? dos_open_write_truncate(target) : dos_create(target);
        if (to < 0) {
            outcome = COPY_TARGET_OPEN_FAILED;
        } else {
            copy_in_progress = target;
            outcome = copy_bytes(from, to, buffer, size);
            std::uint16_t date = 0;
            std::uint16_t time = 0;
            if (dos_get_file_time(from, &date, &time) == 0)
                dos_set_file_time(to, date, time);
        }
    }

    dos_free(buffer);
    if (from >= 0)
        dos_close(from);
    if (to >= 0)
        dos_close(to);
    copy_in_progress = nullptr;
    return outcome;
}
