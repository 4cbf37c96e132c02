// Console output: standard output and the error stream.
//
// On a terminal every call is written out before it returns, so the two streams show in the
// order of the calls. Redirected standard output is buffered (one write per buffer, not per
// report line); the error stream is always written at once, and whatever standard output holds
// goes out before it, so `tvx ... >log 2>&1` keeps the order of the calls too.
#include "host.h"
#include "dos_services.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace {

constexpr std::size_t OUT_BUFFER_SIZE = 16384;

char out_buffer[OUT_BUFFER_SIZE];
std::size_t out_used = 0;
int stdout_is_terminal = -1;  // -1: not looked at yet

// Writes everything or gives up on a hard error: the console has no way to report one, and a
// dead stdout must not stop a backup. EINTR and short writes just go round again.
void write_all(int fd, const char *text, std::size_t len)
{
    while (len > 0) {
        ssize_t n = ::write(fd, text, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        text += n;
        len -= static_cast<std::size_t>(n);
    }
}

bool stdout_unbuffered()
{
    if (stdout_is_terminal < 0)
        stdout_is_terminal = isatty(STDOUT_FILENO) ? 1 : 0;
    return stdout_is_terminal == 1;
}

}  // namespace

void host_flush_console()
{
    if (out_used == 0)
        return;
    std::size_t len = out_used;
    out_used = 0;
    write_all(STDOUT_FILENO, out_buffer, len);
}

void dos_console_write(int stream, const char *text, std::size_t len)
{
    host_check_interrupt();
    // The keyboard wait is over once the program speaks again: the terminal gets its own mode
    // back before anything is shown (see host_keyboard.cpp).
    host_restore_terminal();
    if (stream == DOS_STDERR) {
        host_flush_console();
        write_all(STDERR_FILENO, text, len);
        return;
    }
    if (stdout_unbuffered()) {
        write_all(STDOUT_FILENO, text, len);
        return;
    }
    if (len > OUT_BUFFER_SIZE - out_used) {
        host_flush_console();
        if (len >= OUT_BUFFER_SIZE) {
            write_all(STDOUT_FILENO, text, len);
            return;
        }
    }
    std::memcpy(out_buffer + out_used, text, len);
    out_used += len;
}

void host_reset_console()
{
    out_used = 0;
    stdout_is_terminal = -1;
}
