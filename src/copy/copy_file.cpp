#include "copy/copy_file.h"

#include <cstdint>

#include "copy/progress.h"
#include "run/run_state.h"

// The largest block the heap gives now. DOS programs stepped down a byte at a time from the
// size the heap reported; the same block is found by halving the range between the largest
// size known to fail and the smallest known to succeed, in at most 17 tries instead of up to
// 65,534 (a heap that gives a size gives every smaller one).
static void *allocate_chunk(std::uint16_t *size)
{
    std::uint16_t want = dos_largest_block();
    *size = 0;
    if (want == 0)
        return nullptr;
    void *block = dos_alloc(want);
    if (block != nullptr) {
        *size = want;
        return block;
    }
    std::uint16_t fails = want;  // smallest size known to fail
    std::uint16_t gives = 0;     // largest size known to succeed (block holds it)
    while (fails - gives > 1) {
        std::uint16_t mid = static_cast<std::uint16_t>(gives + (fails - gives) / 2);
        void *tried = dos_alloc(mid);
        if (tried == nullptr) {
            fails = mid;
            continue;
        }
        if (block != nullptr)
            dos_free(block);
        block = tried;
        gives = mid;
    }
    *size = gives;
    return block;
}

// Steps of a copy between handles: they start at the buffer's size and double while one takes
// under STEP_QUICK_MS, up to STEP_MAX, and halve while one takes over STEP_SLOW_MS, so that on a
// slow medium the interrupt key and the progress are seen about as often as with the buffer.
static const std::uint32_t STEP_MAX = 8ul << 20;
static const std::uint32_t STEP_QUICK_MS = 20;
static const std::uint32_t STEP_SLOW_MS = 50;

// Not an outcome: the host moves no more between the handles, and the buffer goes on from
// where the moves stopped.
static const int MOVES_REFUSED = -1;

static int move_between(int from, int to, std::uint16_t size)
{
    std::uint32_t step = size;
    for (;;) {
        std::uint32_t got = 0;
        std::uint32_t put = 0;
        std::uint32_t began = dos_clock_ms();
        int result = dos_copy_between(from, to, step, &got, &put);
        if (result == DOS_COPY_REFUSED)
            return MOVES_REFUSED;
        if (result != DOS_COPY_MOVED)
            return COPY_READ_FAILED;
        if (got == 0)
            return COPY_DONE;
        if (put != got)
            return COPY_WRITE_FAILED;
        progress_add(got);
        std::uint32_t took = dos_clock_ms() - began;
        if (took < STEP_QUICK_MS && step <= STEP_MAX / 2)
            step *= 2;
        else if (took > STEP_SLOW_MS && step / 2 >= size)
            step /= 2;
    }
}

static int copy_bytes(int from, int to, void *buffer, std::uint16_t size)
{
    int moves_tried = 0;
    for (;;) {
        std::uint16_t got = dos_read(from, buffer, size);
        if (got == DOS_IO_FAILED)
            return COPY_READ_FAILED;
        if (got == 0)
            return COPY_DONE;
        if (dos_write(to, buffer, got) != got)
            return COPY_WRITE_FAILED;
        progress_add(got);
        // A read that filled the buffer tells a long file: the rest goes between the handles,
        // which the host may copy without bringing the bytes here. A short file never asks.
        if (got == size && !moves_tried) {
            moves_tried = 1;
            int outcome = move_between(from, to, size);
            if (outcome != MOVES_REFUSED)
                return outcome;
        }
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
            progress_begin(source);
            outcome = copy_bytes(from, to, buffer, size);
            progress_end();
            // A copy is complete only with its source's stamp: one left with the time of its
            // writing would be newer than its source and pass for current on every later run.
            std::uint16_t date = 0;
            std::uint16_t time = 0;
            if ((dos_get_file_time(from, &date, &time) != 0 ||
                 dos_set_file_time(to, date, time) != 0) &&
                outcome == COPY_DONE)
                outcome = COPY_WRITE_FAILED;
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
