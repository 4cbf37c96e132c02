// Bounded building of the fixed-size path buffers: a text that does not fit is refused whole,
// never cut, and the caller decides what that means.
#pragma once

#include <cstddef>
#include <cstring>

// Appends text to the string in buf (size bytes in all). 0 when it fits, 1 when it does not
// (buf unchanged).
inline int append_text(char *buf, std::size_t size, const char *text, std::size_t len)
{
    std::size_t used = std::strlen(buf);
    if (used + len + 1 > size)
        return 1;
    std::memcpy(buf + used, text, len);
    buf[used + len] = '\0';
    return 0;
}

inline int append_text(char *buf, std::size_t size, const char *text)
{
    return append_text(buf, size, text, std::strlen(text));
}
