#include "copy/progress.h"

#include <cstdio>

#include "dos_services.h"
#include "run/run_state.h"

// A copy shorter than this shows nothing: most copies flash by, and a status that came and went
// at once would only flicker.
static const std::uint32_t quiet_ms = 1000;
// Time between two updates of the status.
static const std::uint32_t update_ms = 250;

enum { PROGRESS_OFF, PROGRESS_WAITING, PROGRESS_SHOWN };

static int progress_state = PROGRESS_OFF;    // whether a status is due, or on the screen
static const char *progress_source;         // the file being copied
static std::uint32_t progress_started;      // clock at the copy's start
static std::uint32_t progress_shown_at;     // clock at the last update
static std::uint64_t progress_done;         // bytes written so far
static std::uint32_t progress_size;         // the source's size; 0 while unknown or unknowable
static int progress_size_asked;             // the size was asked for (only once a status is due)

void progress_begin(const char *source)
{
    progress_state = quiet || list_only ? PROGRESS_OFF : PROGRESS_WAITING;
    progress_source = source;
    progress_started = dos_clock_ms();
    progress_done = 0;
    progress_size = 0;
    progress_size_asked = 0;
}

// 1234567 as "1,234,567" into buf (of at least 27 bytes).
static void group_digits(std::uint64_t n, char *buf)
{
    char digits[21];
    int len = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(n));
    int out = 0;
    for (int i = 0; i < len; ++i) {
        if (i > 0 && (len - i) % 3 == 0)
            buf[out++] = ',';
        buf[out++] = digits[i];
    }
    buf[out] = '\0';
}

static void show_progress()
{
    char done[27];
    char total[27];
    char text[80];
    group_digits(progress_done, done);
    // A size that saturated says nothing of the rest: the bytes alone are shown.
    if (progress_size == 0 || progress_size == UINT32_MAX) {
        std::snprintf(text, sizeof text, "%s bytes", done);
    } else {
        std::uint64_t percent = progress_done * 100 / progress_size;
        group_digits(progress_size, total);
        // The source may grow while it is copied. The figures that matter most come first: a
        // terminal too narrow for the whole text shows as many of its words as fit.
        std::snprintf(text, sizeof text, "%3u%%  %s bytes of %s",
                      static_cast<unsigned>(percent > 100 ? 100 : percent), done, total);
    }
    dos_show_status(text);
}

void progress_add(std::uint32_t bytes)
{
    progress_done += bytes;
    if (progress_state == PROGRESS_OFF)
        return;
    std::uint32_t now = dos_clock_ms();
    if (now - progress_started < quiet_ms)
        return;
    if (progress_state == PROGRESS_SHOWN && now - progress_shown_at < update_ms)
        return;
    if (!progress_size_asked) {
        std::uint32_t when = 0;
        progress_size_asked = 1;
        if (dos_file_status(progress_source, &progress_size, &when) != 0)
            progress_size = 0;
    }
    show_progress();
    progress_state = PROGRESS_SHOWN;
    progress_shown_at = now;
}

void progress_end()
{
    if (progress_state == PROGRESS_SHOWN)
        dos_show_status("");
    progress_state = PROGRESS_OFF;
    progress_source = nullptr;
}
