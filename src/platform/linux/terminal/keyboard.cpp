// The keyboard: the waiting-key test and the key read, on standard input.
//
// On a terminal the first keyboard call puts it into non-canonical mode without echo, so one
// key answers at once and is not shown; ISIG stays on, so Ctrl-C still raises SIGINT. The wait
// lasts until the program prints again (dos_console_write restores the mode before it writes)
// or ends (dos_exit, the interrupt routine through dos_exit, a terminating signal in its
// handler), and while the process is stopped by Ctrl-Z.
// The prompt loop of the label check thus keeps the terminal quiet from the first key test to
// the next prompt or progress line, and the user's own mode is back whenever text is shown.
//
// Not a terminal: each byte is a key. At end of input (closed, or a pipe whose writers are gone)
// no key is waiting and the key read answers -1 at once; nothing here ever spins or hangs.
#include "terminal/state.h"
#include "threads/threads.h"
#include "dos_services.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

host_terminal_part &m = terminal_state();

// Ctrl-Z while the terminal is in key mode: the user's mode goes back before the process stops,
// and the key mode comes back when it is continued (fg), so one key still answers. A status
// goes before the stop too, and the open line is shown again after it (console.cpp).
void on_suspend(int)
{
    int err = errno;
    bool was_in_key_mode = m.key_mode_on != 0;
    // The shell writes its own lines meanwhile: a status left there could not be erased.
    host_take_status_away();
    host_restore_terminal();
    struct sigaction ours {};
    host_raise_as_default(SIGTSTP, &ours);
    // Continued.
    sigaction(SIGTSTP, &ours, nullptr);
    if (was_in_key_mode && tcsetattr(STDIN_FILENO, TCSANOW, &m.key_mode) == 0)
        m.key_mode_on = 1;
    m.console.continued = 1;
    errno = err;
}

}  // namespace

void host_install_suspend()
{
    if (m.suspend_installed)
        return;
    m.suspend_installed = true;
    if (host_signal_ignored(SIGTSTP))
        return;  // a job without job control asked for that
    struct sigaction sa {};
    sa.sa_handler = on_suspend;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTSTP, &sa, nullptr);
}

namespace {

void enter_key_mode()
{
    if (m.key_mode_on != 0 || !isatty(STDIN_FILENO))
        return;
    host_install_signal_handlers();
    host_install_suspend();
    host_signal_guard guard(host_terminating_signals());
    struct termios mode;
    if (tcgetattr(STDIN_FILENO, &mode) != 0)
        return;
    m.saved_mode = mode;
    mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHONL));
    mode.c_lflag |= ISIG;
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    // TCSANOW, not TCSAFLUSH: keys typed ahead stay readable; throwing them away is the caller's
    // choice.
    if (tcsetattr(STDIN_FILENO, TCSANOW, &mode) != 0)
        return;
    m.key_mode = mode;
    m.key_mode_on = 1;
    // Every way out goes through dos_exit or a handler that restores the mode; this also covers
    // an exit() from anywhere else.
    if (!m.at_exit_registered)
        m.at_exit_registered = std::atexit(host_restore_terminal) == 0;
}

enum class byte_result { key, none, end };

// Reads one byte that poll() said is there. EINTR goes round again (after the interrupt check);
// 0 bytes, or an error other than "try again", is the end of input.
byte_result read_one(int *key)
{
    for (;;) {
        unsigned char c;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1) {
            *key = c;
            return byte_result::key;
        }
        if (n < 0 && errno == EINTR) {
            host_check_interrupt();
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return byte_result::none;
        return byte_result::end;
    }
}

}  // namespace

// Async-signal-safe: tcsetattr() and a flag.
void host_restore_terminal()
{
    if (m.key_mode_on == 0)
        return;
    tcsetattr(STDIN_FILENO, TCSANOW, &m.saved_mode);
    m.key_mode_on = 0;
}

int dos_key_waiting()
{
    HOST_ASSERT_MAIN();
    // A prompt must be seen before it is answered (the run asks none once copies wait).
    host_release_console();
    host_check_interrupt();
    if (m.lookahead >= 0)
        return 1;
    enter_key_mode();
    for (;;) {
        struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
        int ready = poll(&pfd, 1, 0);
        if (ready < 0 && errno == EINTR) {
            host_check_interrupt();
            continue;
        }
        if (ready <= 0 || (pfd.revents & POLLNVAL) != 0)
            return 0;
        // Readable may mean end of input: only a byte actually read is a waiting key.
        int key;
        if (read_one(&key) != byte_result::key)
            return 0;
        m.lookahead = key;
        return 1;
    }
}

int dos_read_key()
{
    HOST_ASSERT_MAIN();
    // A prompt must be seen before it is answered (the run asks none once copies wait).
    host_release_console();
    host_check_interrupt();
    if (m.lookahead >= 0) {
        int key = m.lookahead;
        m.lookahead = -1;
        return key;
    }
    enter_key_mode();

    // SIGINT is held off between the check and the wait and let in only inside ppoll(), so a
    // press that comes just before the wait still ends it.
    sigset_t hold;
    sigemptyset(&hold);
    sigaddset(&hold, SIGINT);
    sigset_t before;
    sigprocmask(SIG_BLOCK, &hold, &before);
    sigset_t open = before;
    sigdelset(&open, SIGINT);
    int result = -1;
    for (;;) {
        if (host_interrupt_pending()) {
            sigprocmask(SIG_SETMASK, &open, nullptr);
            host_check_interrupt();
            sigprocmask(SIG_BLOCK, &hold, nullptr);
            continue;
        }
        struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
        int ready = ppoll(&pfd, 1, nullptr, &open);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if ((pfd.revents & POLLNVAL) != 0)
            break;
        int key;
        byte_result got = read_one(&key);
        if (got == byte_result::key) {
            result = key;
            break;
        }
        if (got == byte_result::end)
            break;
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return result;
}

void host_reset_keyboard()
{
    host_restore_terminal();
    m.lookahead = -1;
}
