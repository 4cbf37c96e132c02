// What every part shares: the reset of them all for tests, the one mapping of errno to DOS,
// printable host paths, the paths of open descriptors, the owned descriptor.
#include "host.h"
#include "drives/drives.h"
#include "lookup/lookup.h"
#include "attrib/attrib.h"
#include "files/files.h"
#include "publish/publish.h"
#include "terminal/terminal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <unistd.h>

// The files part clears its handles here, so publication has to be reset ahead of it. The reason
// is begun anew at the end, which drops whatever the resets themselves noted or left in errno.
void host_reset_for_tests()
{
    // Publication first: its copies waiting for names still use handles and listings.
    host_reset_publish_for_tests();
    host_reset_attrib_for_tests();
    host_reset_terminal_for_tests();
    host_reset_files_for_tests();
    host_reset_drives_for_tests();
    // Last: every memo and stream is forgotten after the other parts let go.
    host_reset_lookup_for_tests();
    host_reason_begin();
}

// The cast keeps the low 32 bits, so the count wraps to 0 after about 49.7 days; an unsigned
// difference of two readings stays right across one wrap.
std::uint32_t dos_clock_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(static_cast<unsigned long long>(now.tv_sec) * 1000 +
                                      static_cast<unsigned long long>(now.tv_nsec) / 1'000'000);
}

host_fd::~host_fd()
{
    if (fd >= 0)
        ::close(fd);
}

char *host_put_number(char *p, unsigned long v)
{
    // Digits come out lowest first and are copied back in reverse: 305 is stored as 5, 0, 3. The
    // do loop makes 0 give one digit. No terminator is written.
    char digits[24];
    int n = 0;
    do
        digits[n++] = static_cast<char>('0' + v % 10);
    while ((v /= 10) != 0);
    while (n > 0)
        *p++ = digits[--n];
    return p;
}

bool host_fd_path(char out[HOST_FD_PATH_SIZE], int fd, const char *name)
{
    static const char prefix[] = "/proc/self/fd/";
    std::memcpy(out, prefix, sizeof prefix - 1);
    char *p = host_put_number(out + sizeof prefix - 1, static_cast<unsigned long>(fd));
    if (name != nullptr) {
        std::size_t length = std::strlen(name);
        // Room is kept for the slash and the final NUL: with descriptor 7 the path so far is 15
        // bytes, so a name of 303 fits and one of 304 is refused.
        if (static_cast<std::size_t>(p - out) + 1 + length >= HOST_FD_PATH_SIZE)
            return false;
        *p++ = '/';
        std::memcpy(p, name, length);
        p += length;
    }
    *p = '\0';
    return true;
}

int host_dos_error(int err)
{
    switch (err) {
    case ENOENT:
        return DOS_ERR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case EXDEV:
        return DOS_ERR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
        return DOS_ERR_TOO_MANY_OPEN;
    case EBADF:
        return DOS_ERR_INVALID_HANDLE;
    case ENOMEM:
        return DOS_ERR_NO_MEMORY;
    case EEXIST:
        return DOS_ERR_FILE_EXISTS;
    case EIO:
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EROFS:
        return DOS_ERR_WRITE_FAULT;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EBUSY:
    case ETXTBSY:
    // An errno not listed is answered as access denied, never as success, and so is 0.
    default:
        return DOS_ERR_ACCESS_DENIED;
    }
}

std::string host_printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and be
        // escaped; as it is, UTF-8 passes unchanged.
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}
