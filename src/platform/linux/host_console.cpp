// Console output: standard output and the error stream.
//
// On a terminal every call is written out before it returns, so the two streams show in the
// order of the calls. Redirected standard output is buffered, but never for long: what waits is
// written out by a small flusher thread once it has waited 100 ms, so `tvx ... | tee log` shows
// the run as it goes and the log of a killed run holds all but its last moments, while a fast
// run of thousands of files still costs one write per buffer (or per 100 ms), not per line. The
// error stream is always written at once, and whatever standard output holds goes out before
// it, so `tvx ... >log 2>&1` keeps the order of the calls too.
#include "host.h"
#include "dos_services.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

constexpr std::size_t OUT_BUFFER_SIZE = 16384;
constexpr long FLUSH_DELAY_NS = 100'000'000;  // longest wait of a line in the buffer

// The buffer and its flusher. Plain pthread objects: they need no destructor, so the process may
// end (std::exit) while the flusher sleeps on them.
pthread_mutex_t out_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t out_waiting;  // signalled when the buffer stops being empty
char out_buffer[OUT_BUFFER_SIZE];
std::size_t out_used = 0;        // bytes waiting; under out_lock
struct timespec waiting_since;   // when the oldest waiting byte came; under out_lock
bool flusher_started = false;    // under out_lock
bool flusher_stopping = false;   // the process is ending; under out_lock
pthread_t flusher_thread;
int stdout_is_terminal = -1;     // -1: not looked at yet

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

void flush_locked()
{
    if (out_used == 0)
        return;
    std::size_t len = out_used;
    out_used = 0;
    write_all(STDOUT_FILENO, out_buffer, len);
}

bool before(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

void *flusher(void *)
{
    pthread_mutex_lock(&out_lock);
    for (;;) {
        while (out_used == 0 && !flusher_stopping)
            pthread_cond_wait(&out_waiting, &out_lock);
        if (flusher_stopping)
            break;
        // The main thread may flush (a full buffer, the error stream) and refill meanwhile, so
        // the deadline is taken afresh from the oldest waiting byte each time round.
        struct timespec deadline = waiting_since;
        deadline.tv_nsec += FLUSH_DELAY_NS;
        if (deadline.tv_nsec >= 1'000'000'000) {
            deadline.tv_nsec -= 1'000'000'000;
            ++deadline.tv_sec;
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (before(now, deadline))
            pthread_cond_timedwait(&out_waiting, &out_lock, &deadline);
        else
            flush_locked();
    }
    pthread_mutex_unlock(&out_lock);
    return nullptr;
}

// At exit: what waits goes out, and the flusher ends before the process does, so nothing of it
// runs while the process takes itself down.
void stop_flusher()
{
    pthread_mutex_lock(&out_lock);
    flush_locked();
    flusher_stopping = true;
    pthread_cond_signal(&out_waiting);
    pthread_mutex_unlock(&out_lock);
    pthread_join(flusher_thread, nullptr);
}

// Started at the first buffered output. Every signal is blocked in the flusher, so signals keep
// going to the main thread, whose handlers expect them there.
void start_flusher_locked()
{
    if (flusher_started)
        return;
    flusher_started = true;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&out_waiting, &attr);
    pthread_condattr_destroy(&attr);
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    // Without the thread output is only later: at a full buffer, the error stream and the end.
    if (pthread_create(&flusher_thread, nullptr, flusher, nullptr) == 0)
        std::atexit(stop_flusher);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void buffer_locked(const char *text, std::size_t len)
{
    if (len > OUT_BUFFER_SIZE - out_used) {
        flush_locked();
        if (len >= OUT_BUFFER_SIZE) {
            write_all(STDOUT_FILENO, text, len);
            return;
        }
    }
    if (out_used == 0) {
        clock_gettime(CLOCK_MONOTONIC, &waiting_since);
        start_flusher_locked();
        pthread_cond_signal(&out_waiting);
    }
    std::memcpy(out_buffer + out_used, text, len);
    out_used += len;
}

}  // namespace

void host_flush_console()
{
    pthread_mutex_lock(&out_lock);
    flush_locked();
    pthread_mutex_unlock(&out_lock);
}

void dos_console_write(int stream, const char *text, std::size_t len)
{
    host_check_interrupt();
    // The keyboard wait is over once the program speaks again: the terminal gets its own mode
    // back before anything is shown (see host_keyboard.cpp).
    host_restore_terminal();
    if (stream == DOS_STDERR) {
        pthread_mutex_lock(&out_lock);
        flush_locked();
        write_all(STDERR_FILENO, text, len);
        pthread_mutex_unlock(&out_lock);
        return;
    }
    if (stdout_unbuffered()) {
        write_all(STDOUT_FILENO, text, len);
        return;
    }
    pthread_mutex_lock(&out_lock);
    buffer_locked(text, len);
    pthread_mutex_unlock(&out_lock);
}

void host_reset_console()
{
    pthread_mutex_lock(&out_lock);
    out_used = 0;
    stdout_is_terminal = -1;
    pthread_mutex_unlock(&out_lock);
}
