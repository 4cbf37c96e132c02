// Console output: standard output and the error stream.
//
// On a terminal every call is written out before it returns, so the two streams show in the
// order of the calls. Redirected standard output is buffered, but never for long: what waits is
// written out by a small flusher thread once it has waited 100 ms, so `tvx ... | tee log` shows
// the run as it goes and the log of a killed run holds all but its last moments, while a fast
// run of thousands of files still costs one write per buffer (or per 100 ms), not per line. The
// error stream is always written at once, and whatever standard output holds goes out before
// it, so `tvx ... >log 2>&1` keeps the order of the calls too.
#include "terminal/state.h"
#include "drives/drives.h"
#include "lookup/lookup.h"
#include "attrib/attrib.h"
#include "files/files.h"
#include "publish/publish.h"
#include "threads/threads.h"
#include "dos_services.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

constexpr long FLUSH_DELAY_NS = 100'000'000;  // longest wait of a line in the buffer

host_console_state &c = terminal_state().console;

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
    if (c.stdout_is_terminal < 0)
        c.stdout_is_terminal = isatty(STDOUT_FILENO) ? 1 : 0;
    return c.stdout_is_terminal == 1;
}

void flush_locked()
{
    if (c.used == 0)
        return;
    std::size_t len = c.used;
    c.used = 0;
    write_all(STDOUT_FILENO, c.buffer, len);
}

bool before(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

void *flusher(void *)
{
    pthread_mutex_lock(&c.lock);
    for (;;) {
        while (c.used == 0 && !c.stopping)
            pthread_cond_wait(&c.waiting, &c.lock);
        if (c.stopping)
            break;
        // The main thread may flush (a full buffer, the error stream) and refill meanwhile, so
        // the deadline is taken afresh from the oldest waiting byte each time round.
        struct timespec deadline = c.since;
        deadline.tv_nsec += FLUSH_DELAY_NS;
        if (deadline.tv_nsec >= 1'000'000'000) {
            deadline.tv_nsec -= 1'000'000'000;
            ++deadline.tv_sec;
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (before(now, deadline))
            pthread_cond_timedwait(&c.waiting, &c.lock, &deadline);
        else
            flush_locked();
    }
    pthread_mutex_unlock(&c.lock);
    return nullptr;
}

// At exit: what waits goes out, and the flusher ends before the process does, so nothing of it
// runs while the process takes itself down.
void stop_flusher()
{
    pthread_mutex_lock(&c.lock);
    flush_locked();
    c.stopping = true;
    pthread_cond_signal(&c.waiting);
    pthread_mutex_unlock(&c.lock);
    pthread_join(c.thread, nullptr);
}

// Started at the first buffered output. Every signal is blocked in the flusher, so signals keep
// going to the main thread, whose handlers expect them there.
void start_flusher_locked()
{
    if (c.started)
        return;
    c.started = true;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&c.waiting, &attr);
    pthread_condattr_destroy(&attr);
    // Without the thread output is only later: at a full buffer, the error stream and the end.
    if (host_start_thread(c.thread, flusher))
        std::atexit(stop_flusher);
}

void buffer_locked(const char *text, std::size_t len)
{
    if (len > host_console_state::BUFFER - c.used) {
        flush_locked();
        if (len >= host_console_state::BUFFER) {
            write_all(STDOUT_FILENO, text, len);
            return;
        }
    }
    if (c.used == 0) {
        clock_gettime(CLOCK_MONOTONIC, &c.since);
        start_flusher_locked();
        pthread_cond_signal(&c.waiting);
    }
    std::memcpy(c.buffer + c.used, text, len);
    c.used += len;
}

}  // namespace

void host_flush_console()
{
    pthread_mutex_lock(&c.lock);
    flush_locked();
    pthread_mutex_unlock(&c.lock);
}

void dos_console_write(int stream, const char *text, std::size_t len)
{
    host_check_interrupt();
    // The keyboard wait is over once the program speaks again: the terminal gets its own mode
    // back before anything is shown (see host_keyboard.cpp).
    host_restore_terminal();
    if (stream == DOS_STDERR) {
        pthread_mutex_lock(&c.lock);
        flush_locked();
        write_all(STDERR_FILENO, text, len);
        pthread_mutex_unlock(&c.lock);
        return;
    }
    if (stdout_unbuffered()) {
        write_all(STDOUT_FILENO, text, len);
        return;
    }
    pthread_mutex_lock(&c.lock);
    buffer_locked(text, len);
    pthread_mutex_unlock(&c.lock);
}

void host_reset_console()
{
    pthread_mutex_lock(&c.lock);
    c.used = 0;
    c.stdout_is_terminal = -1;
    pthread_mutex_unlock(&c.lock);
}
