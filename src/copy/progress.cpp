#include "copy/progress.h"

#include <cstdio>
#include <cstring>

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

// The rate is measured over the last few seconds, not since the start: a stick whose cache has
// filled slows down, and the time left must say so soon. One sample per update, the oldest
// replaced first.
static const int SAMPLES = 16;
static std::uint32_t sample_ms[SAMPLES];    // clock of each sample
static std::uint64_t sample_done[SAMPLES];  // bytes written by then
static int samples_taken;                   // in all, since the copy began

static void take_sample(std::uint32_t now)
{
    sample_ms[samples_taken % SAMPLES] = now;
    sample_done[samples_taken % SAMPLES] = progress_done;
    ++samples_taken;
}

void progress_begin(const char *source)
{
    progress_state = quiet || list_only ? PROGRESS_OFF : PROGRESS_WAITING;
    progress_source = source;
    progress_started = dos_clock_ms();
    progress_done = 0;
    progress_size = 0;
    progress_size_asked = 0;
    samples_taken = 0;
    take_sample(progress_started);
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

// A count of bytes in the largest unit of 1,024 that keeps it at 1 or more, with two decimals
// (as rsync shows a rate): "19.53kB", "112.34MB"; below 1,024 the bytes alone ("512B").
static void in_units(std::uint64_t n, const char *per, char *buf, std::size_t size)
{
    static const char *const units[] = {"kB", "MB", "GB", "TB"};
    if (n < 1024) {
        std::snprintf(buf, size, "%lluB%s", static_cast<unsigned long long>(n), per);
        return;
    }
    int unit = 0;
    std::uint64_t scale = 1024;
    while (unit < 3 && n / scale >= 1024) {
        scale *= 1024;
        ++unit;
    }
    std::uint64_t hundredths = n > UINT64_MAX / 100 ? n / scale * 100 : n * 100 / scale;
    std::snprintf(buf, size, "%llu.%02llu%s%s", static_cast<unsigned long long>(hundredths / 100),
                  static_cast<unsigned long long>(hundredths % 100), units[unit], per);
}

// Bytes per second over the samples kept, or 0 where no time has passed.
static std::uint64_t bytes_per_second(std::uint32_t now)
{
    int oldest = samples_taken > SAMPLES ? samples_taken % SAMPLES : 0;
    std::uint32_t ms = now - sample_ms[oldest];
    if (ms == 0)
        return 0;
    return (progress_done - sample_done[oldest]) * 1000 / ms;
}

// What is left at that rate, as rsync shows it ("0:00:15"); "-:--:--" while nothing moves.
static void time_left(std::uint64_t left, std::uint64_t rate, char *buf, std::size_t size)
{
    if (rate == 0) {
        std::snprintf(buf, size, "-:--:--");
        return;
    }
    std::uint64_t seconds = (left + rate - 1) / rate;
    std::snprintf(buf, size, "%llu:%02u:%02u", static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
}

// The status from the most to the least it says, the first that fits the room shown: what is
// dropped first is what the others tell too, and the file's total stays to the last.
static void show_progress(std::uint32_t now)
{
    char done[27];
    char total[27];
    char total_short[32];
    char done_short[32];
    char rate_text[32];
    char left_text[32];
    char texts[5][160];  // room for every part at its longest: nothing is cut
    int count = 0;
    std::uint64_t rate = bytes_per_second(now);
    group_digits(progress_done, done);
    in_units(rate, "/s", rate_text, sizeof rate_text);
    // A size that saturated says nothing of the rest: the bytes alone are shown.
    if (progress_size == 0 || progress_size == UINT32_MAX) {
        in_units(progress_done, "", done_short, sizeof done_short);
        std::snprintf(texts[count++], sizeof texts[0], " %s bytes  %s", done, rate_text);
        std::snprintf(texts[count++], sizeof texts[0], " %s bytes", done);
        std::snprintf(texts[count++], sizeof texts[0], " %s", done_short);
    } else {
        // The source may grow while it is copied.
        std::uint64_t percent = progress_done * 100 / progress_size;
        unsigned shown = static_cast<unsigned>(percent > 100 ? 100 : percent);
        std::uint64_t left = progress_done < progress_size ? progress_size - progress_done : 0;
        group_digits(progress_size, total);
        in_units(progress_size, "", total_short, sizeof total_short);
        time_left(left, rate, left_text, sizeof left_text);
        std::snprintf(texts[count++], sizeof texts[0], "%3u%%  %s of %s bytes  %s  %s", shown,
                      done, total, rate_text, left_text);
        std::snprintf(texts[count++], sizeof texts[0], "%3u%% of %s bytes  %s  %s", shown, total,
                      rate_text, left_text);
        std::snprintf(texts[count++], sizeof texts[0], "%3u%% of %s  %s  %s", shown, total_short,
                      rate_text, left_text);
        std::snprintf(texts[count++], sizeof texts[0], "%3u%% of %s  %s", shown, total_short,
                      left_text);
        std::snprintf(texts[count++], sizeof texts[0], "%3u%% of %s", shown, total_short);
    }
    std::size_t room = dos_status_room();
    for (int i = 0; i < count; ++i) {
        if (std::strlen(texts[i]) <= room) {
            dos_show_status(texts[i]);
            return;
        }
    }
    // Not even the shortest fits: better nothing than a figure without its total.
    dos_show_status("");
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
    take_sample(now);
    show_progress(now);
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
