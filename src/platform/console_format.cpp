// dos_printf for every implementation: format, then hand the bytes to dos_console_write.
#include "dos_services.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

void dos_printf(int stream, const char *format, ...)
{
    char small[256];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so the second pass for a long text needs this copy; each
    // way out must end it.
    va_copy(again, args);
    int len = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (len < 0) {
        va_end(again);
        return;
    }
    // At 255 characters the text and its NUL just fill small; from 256 it was cut and is formatted
    // again.
    if (static_cast<std::size_t>(len) < sizeof small) {
        va_end(again);
        dos_console_write(stream, small, static_cast<std::size_t>(len));
        return;
    }
    std::vector<char> big(static_cast<std::size_t>(len) + 1);
    std::vsnprintf(big.data(), big.size(), format, again);
    va_end(again);
    dos_console_write(stream, big.data(), static_cast<std::size_t>(len));
}
