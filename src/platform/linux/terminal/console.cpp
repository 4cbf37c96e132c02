// Console output: standard output and the error stream.
//
// On a terminal every call is written out before it returns, so the two streams show in the
// order of the calls. Redirected standard output is buffered, but never for long: what waits is
// written out by a small flusher thread once it has waited 100 ms, so `tvx ... | tee log` shows
// the run as it goes and the log of a killed run holds all but its last moments, while a fast
// run of thousands of files still costs one write per buffer (or per 100 ms), not per line. The
// error stream is always written at once, and whatever standard output holds goes out before
// it, so `tvx ... >log 2>&1` keeps the order of the calls too.
//
// A status (the progress of a long copy) is shown on a terminal alone, after the text of the
// cursor's line, and taken away again before anything else is written, so that the screen ends
// as the output alone. It is drawn and erased with a carriage return, the line's text again and
// an erase to the end of the row (spaces and backspaces on a dumb terminal): so the "^C" the
// terminal echoes after it, or a narrower window that cut it, leaves nothing behind. It is kept
// within the line, with room for that echo: a carriage return does not go back over a wrapped
// line.
//
// Under verify a copy is known to stay only after the run's last read-back (a counterfeit stick
// spoils early copies with late writes), so from the first copy on everything waits and goes
// out at the end in order, each copy's line ending as its copy's fate says: no line says
// "Copied" of a copy that did not read back. A status then shows its held line itself.
#include "terminal/state.h"
#include "publish/publish.h"
#include "threads/threads.h"
#include "dos_services.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <sys/ioctl.h>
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
    if (c.stdout_kind == host_stdout_kind::unknown)
        c.stdout_kind = isatty(STDOUT_FILENO) ? host_stdout_kind::terminal
                                              : host_stdout_kind::redirected;
    return c.stdout_kind == host_stdout_kind::terminal;
}

bool stderr_on_terminal()
{
    if (c.stderr_kind == host_stdout_kind::unknown)
        c.stderr_kind = isatty(STDERR_FILENO) ? host_stdout_kind::terminal
                                              : host_stdout_kind::redirected;
    return c.stderr_kind == host_stdout_kind::terminal;
}

// Longest status shown: far more than a progress needs, and a bound for the handlers' buffer.
constexpr std::size_t STATUS_MAX = 160;
constexpr std::size_t TAB_STOP = 8;

// Where the terminal's cursor stands after text written to it from column `column`.
std::size_t column_after(std::size_t column, const char *text, std::size_t len)
{
    for (std::size_t i = 0; i < len; ++i) {
        switch (text[i]) {
        case '\n':
        case '\r':
            column = 0;
            break;
        case '\b':
            if (column > 0)
                --column;
            break;
        case '\t':
            column = (column / TAB_STOP + 1) * TAB_STOP;
            break;
        default:
            ++column;
        }
    }
    return column;
}

// Follows the terminal's cursor through text written to it.
void advance_column(const char *text, std::size_t len)
{
    c.column = column_after(c.column, text, len);
}

// Columns of the terminal; 80 where it tells none (a bare pseudo-terminal). Async-signal-safe.
std::size_t terminal_width()
{
    struct winsize size {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

// Columns kept free after a status: the last one, so that the terminal never wraps it, and two
// for the "^C" a terminal echoes when the interrupt key is pressed.
constexpr std::size_t STATUS_SPARE = 3;
constexpr std::size_t ECHO_COLUMNS = 2;

// Columns a status may take after `at` columns of the line. None where the cursor stands at a
// wrap (at a multiple of the width, the terminal may or may not have moved it to the next row
// yet).
std::size_t room_after(std::size_t at)
{
    std::size_t width = terminal_width();
    if (at > 0 && at % width == 0)
        return 0;
    at %= width;
    return at + STATUS_SPARE < width ? width - at - STATUS_SPARE : 0;
}

std::size_t status_room()
{
    return room_after(c.column);
}

// How much of text is shown in room columns: all of it, or as many of its words as fit.
std::size_t status_fit(const char *text, std::size_t room)
{
    std::size_t len = std::strlen(text);
    room = std::min(room, STATUS_MAX);
    if (len > room) {
        len = room;
        while (len > 0 && text[len] != ' ')
            --len;
    }
    while (len > 0 && text[len - 1] == ' ')
        --len;
    return len;
}

// Holds the console lock for a scope, on the main thread. The lock is free nearly always: a
// child of fork is looked for only when it is not, since there the parent's flusher may have
// held it at the fork and never gives it back (the child's lock is then made anew).
struct console_locked {
    console_locked()
    {
        if (host_lock_try(c.lock))
            return;
        if (host_worker_forked(c.flusher))
            host_lock_renew(c.lock);
        host_lock_take(c.lock);
    }
    ~console_locked() { host_lock_give(c.lock); }
    console_locked(const console_locked &) = delete;
    console_locked &operator=(const console_locked &) = delete;
};

void flush_locked()
{
    HOST_ASSERT_HELD(c.lock);
    if (c.used == 0)
        return;
    std::size_t len = c.used;
    c.used = 0;
    write_all(STDOUT_FILENO, c.buffer, len);
}

// The oldest waiting byte's deadline: the main thread may flush (a full buffer, the error
// stream) and refill meanwhile, so it is taken afresh each time round.
struct timespec deadline_locked()
{
    HOST_ASSERT_HELD(c.lock);
    struct timespec deadline = c.since;
    deadline.tv_nsec += FLUSH_DELAY_NS;
    if (deadline.tv_nsec >= 1'000'000'000) {
        deadline.tv_nsec -= 1'000'000'000;
        ++deadline.tv_sec;
    }
    return deadline;
}

bool passed(const struct timespec &deadline)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec ||
           (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

void *flusher(void *)
{
    host_locked hold(c.lock);
    while (!c.stopping) {
        if (c.used == 0) {
            host_lock_wait(c.lock, c.waiting);
            continue;
        }
        struct timespec deadline = deadline_locked();
        if (passed(deadline))
            flush_locked();
        else
            host_lock_wait_until(c.lock, c.waiting, deadline);
    }
    return nullptr;
}

// At exit: what waits goes out, and the flusher ends before the process does, so nothing of it
// runs while the process takes itself down. A child of fork joins only a flusher of its own.
void stop_flusher()
{
    {
        console_locked hold;
        flush_locked();
        c.stopping = true;
        if (host_worker_here(c.flusher))
            pthread_cond_signal(&c.waiting);
    }
    host_worker_join(c.flusher);
}

// Tried at the first buffered output of each process (a child of fork has none of its
// parent's), not once the process is ending. Without the thread output is only later: at a full
// buffer, the error stream and the end.
void start_flusher_locked()
{
    HOST_ASSERT_HELD(c.lock);
    if (host_worker_forked(c.flusher))
        c.flusher = host_worker{c.flusher.name};
    if (c.flusher.pid != 0 || c.stopping)
        return;
    // Made here, in the process that waits on it: a condition inherited through fork may count
    // a waiter that is not there.
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&c.waiting, &attr);
    pthread_condattr_destroy(&attr);
    if (host_worker_start(c.flusher, flusher) && !c.stop_at_exit)
        c.stop_at_exit = std::atexit(stop_flusher) == 0;
}

void buffer_locked(const char *text, std::size_t len)
{
    HOST_ASSERT_HELD(c.lock);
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
        if (host_worker_here(c.flusher))
            pthread_cond_signal(&c.waiting);
    }
    std::memcpy(c.buffer + c.used, text, len);
    c.used += len;
}

// Under verify the line a status follows is held: the status shows it itself, from the start
// of an empty line, so that a long copy still shows what it copies and how far it is.
std::string held_line_and(const char *text)
{
    if (!c.line_open || c.pieces.empty() || c.pieces.back().copy != 0 ||
        c.pieces.back().stream != DOS_STDOUT)
        return text;
    std::size_t begin = c.pieces.size() > 1 ? c.pieces[c.pieces.size() - 2].end : 0;
    std::size_t nl = c.held.rfind('\n', c.pieces.back().end - 1);
    if (nl != std::string::npos && nl >= begin)
        begin = nl + 1;
    return c.held.substr(begin, c.pieces.back().end - begin) + text;
}

// Longest open line kept to be shown again after Ctrl-Z: far more than a report line.
constexpr std::size_t OPEN_LINE_MAX = 512;

void keep_open_line(const char *text, std::size_t len)
{
    const char *end = static_cast<const char *>(memrchr(text, '\n', len));
    if (end != nullptr) {
        c.open_line.clear();
        len -= static_cast<std::size_t>(end + 1 - text);
        text = end + 1;
    }
    if (c.open_line.size() + len <= OPEN_LINE_MAX)
        c.open_line.append(text, len);
}

// After Ctrl-Z and fg the shell's lines stand below the open line: it is shown again where the
// cursor is now, so that the outcome follows its name.
void show_open_line_again()
{
    if (c.continued == 0)
        return;
    c.continued = 0;
    c.column = 0;
    if (c.line_open && !c.open_line.empty() && stdout_unbuffered()) {
        write_all(STDOUT_FILENO, c.open_line.data(), c.open_line.size());
        advance_column(c.open_line.data(), c.open_line.size());
    }
}

}  // namespace

namespace {

// Whether the cursor's line shows the open line and nothing else (see status_line).
bool line_known()
{
    if (c.holding)
        return c.column == 0;
    // A carriage return goes back to the start of the row, not of a wrapped line.
    return c.open_line.size() < host_console_state::STATUS_LINE_MAX &&
           c.column < terminal_width() &&
           column_after(0, c.open_line.data(), c.open_line.size()) == c.column;
}

// Blanks over what a status of `was` columns (and an echo after it) showed beyond `len`
// columns, starting `at` columns into the line, and back: an erase to the end of the row, or
// spaces, never onto the line's last column. The bytes written into out.
std::size_t blank_beyond(char *out, std::size_t at, std::size_t len, std::size_t was)
{
    if (c.erase_to_end == 1) {
        std::memcpy(out, "\x1b[K", 3);
        return 3;
    }
    std::size_t width = terminal_width();
    std::size_t end = std::min(at + was + ECHO_COLUMNS, width > 1 ? width - 1 : 0);
    std::size_t k = end > at + len ? end - at - len : 0;
    std::memset(out, ' ', k);
    std::memset(out + k, '\b', k);
    return 2 * k;
}

}  // namespace

// Async-signal-safe: write() alone, from buffers on the stack or fixed in the state.
void host_take_status_away()
{
    std::size_t len = static_cast<std::size_t>(c.status_len);
    if (len == 0 || len > STATUS_MAX)
        return;
    char erase[2 * (STATUS_MAX + ECHO_COLUMNS)];
    if (c.status_line_len >= 0) {
        auto line = static_cast<std::size_t>(c.status_line_len);
        write_all(STDOUT_FILENO, "\r", 1);
        write_all(STDOUT_FILENO, c.status_line, line);
        write_all(STDOUT_FILENO, erase,
                  blank_beyond(erase, column_after(0, c.status_line, line), 0, len));
    } else {
        std::memset(erase, '\b', len);
        write_all(STDOUT_FILENO, erase, len);
        std::memset(erase, ' ', len);
        std::memset(erase + len, '\b', len);
        write_all(STDOUT_FILENO, erase, 2 * len);
    }
    c.status_len = 0;
}

std::size_t dos_status_room()
{
    HOST_ASSERT_MAIN();
    if (!stdout_unbuffered())
        return 0;
    if (!c.holding)
        return status_room();
    // The status shows its held line itself.
    if (c.column != 0 && c.status_len == 0)
        return 0;
    std::string line = held_line_and("");
    return room_after(column_after(0, line.data(), line.size()));
}

void dos_show_status(const char *text)
{
    HOST_ASSERT_MAIN();
    if (!stdout_unbuffered())
        return;
    host_install_suspend();
    show_open_line_again();
    std::string with_line;
    if (c.holding) {
        if (*text != '\0' && c.status_len == 0 && c.column != 0)
            return;  // something else stands on the cursor's line
        with_line = held_line_and(text);
        if (*text != '\0')
            text = with_line.c_str();
    }
    if (c.erase_to_end < 0) {
        const char *term = std::getenv("TERM");
        c.erase_to_end = term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
    }
    std::size_t was = static_cast<std::size_t>(c.status_len);
    std::size_t room = c.holding ? room_after(0) : status_room();
    std::size_t len = status_fit(text, room);
    bool known = line_known();
    const char *line = c.holding ? "" : c.open_line.c_str();
    // One write: from the line's start, the line, the new status, and blanks over what the old
    // one (and an echo after it) showed beyond it; where the line is not known, back over the old
    // status instead.
    std::string out;
    char blanks[2 * (STATUS_MAX + ECHO_COLUMNS)];
    if (known)
        out.append("\r").append(line);
    else
        out.append(was, '\b');
    out.append(text, len);
    if (known) {
        out.append(blanks, blank_beyond(blanks, c.column, len, was));
    } else if (len < was) {
        out.append(was - len, ' ');
        out.append(was - len, '\b');
    }
    // The handlers of the terminating signals take away what status_len says is shown.
    host_signal_guard hold(host_terminating_signals());
    write_all(STDOUT_FILENO, out.data(), out.size());
    if (known && len != 0) {
        std::size_t n = std::strlen(line);
        std::memcpy(c.status_line, line, n);
        c.status_line_len = static_cast<sig_atomic_t>(n);
    } else {
        c.status_line_len = -1;
    }
    c.status_len = static_cast<sig_atomic_t>(len);
}

namespace {

// Out to its stream now: on a terminal at once, redirected standard output through the buffer.
void emit(int stream, const char *text, std::size_t len)
{
    if (stream == DOS_STDERR) {
        console_locked hold;
        flush_locked();
        write_all(STDERR_FILENO, text, len);
        if (stderr_on_terminal())
            advance_column(text, len);
        return;
    }
    if (stdout_unbuffered()) {
        write_all(STDOUT_FILENO, text, len);
        advance_column(text, len);
        keep_open_line(text, len);
        return;
    }
    console_locked hold;
    buffer_locked(text, len);
}

// What every output does first.
void before_output()
{
    host_check_interrupt();
    // The keyboard wait is over once the program speaks again: the terminal gets its own mode
    // back before anything is shown (see keyboard.cpp).
    host_restore_terminal();
    if (c.status_len != 0) {
        host_signal_guard hold(host_terminating_signals());
        host_take_status_away();
    }
    show_open_line_again();
}

void hold_text(int stream, const char *text, std::size_t len)
{
    if (len == 0)
        return;
    c.held.append(text, len);
    if (!c.pieces.empty() && c.pieces.back().copy == 0 && c.pieces.back().stream == stream) {
        c.pieces.back().end = c.pieces.back().failed = c.held.size();
        return;
    }
    c.pieces.push_back({c.held.size(), c.held.size(), 0, stream});
}

void out(int stream, const char *text, std::size_t len)
{
    if (c.holding)
        hold_text(stream, text, len);
    else
        emit(stream, text, len);
}

// After a line of standard output ends, what waited for its end.
void line_ended()
{
    c.line_open = false;
    if (c.after_line.empty())
        return;
    std::string reports = std::move(c.after_line);
    c.after_line = {};
    out(DOS_STDERR, reports.data(), reports.size());
}

}  // namespace

void dos_console_write(int stream, const char *text, std::size_t len)
{
    HOST_ASSERT_MAIN();
    before_output();
    if (stream != DOS_STDOUT || len == 0) {
        out(stream, text, len);
        return;
    }
    // Reports that waited go out right after the end of the line, before what follows it.
    const char *end = static_cast<const char *>(std::memchr(text, '\n', len));
    std::size_t first = end == nullptr ? len : static_cast<std::size_t>(end - text) + 1;
    out(stream, text, first);
    if (end == nullptr) {
        c.line_open = true;
        return;
    }
    line_ended();
    if (first < len) {
        out(stream, text + first, len - first);
        c.line_open = text[len - 1] != '\n';
    }
}

void host_flush_console()
{
    if (!c.after_line.empty())
        line_ended();
    console_locked hold;
    flush_locked();
}

void host_report_after_line(const char *text, std::size_t len)
{
    HOST_ASSERT_MAIN();
    if (c.line_open) {
        c.after_line.append(text, len);
        return;
    }
    dos_console_write(DOS_STDERR, text, len);
}

void dos_end_copy_line(const char *done, const char *failed)
{
    HOST_ASSERT_MAIN();
    std::uint64_t copy = host_last_copy();
    // A line after no new copy (none was queued since the last) has no fate to wait for.
    bool fresh = copy != c.line_copy;
    c.line_copy = copy;
    if (!c.holding || !fresh) {
        dos_printf(DOS_STDOUT, "%s\n", done);
        return;
    }
    before_output();
    c.held.append(done).push_back('\n');
    std::size_t at = c.held.size();
    c.held.append(failed).push_back('\n');
    c.pieces.push_back({c.held.size(), at, copy, DOS_STDOUT});
    line_ended();
}

void host_hold_console()
{
    HOST_ASSERT_MAIN();
    c.holding = true;
}

void host_release_console()
{
    HOST_ASSERT_MAIN();
    if (!c.holding)
        return;
    c.holding = false;
    std::size_t from = 0;
    for (const host_held_piece &p : c.pieces) {
        if (p.copy != 0 && host_copy_lost(p.copy))
            emit(p.stream, c.held.data() + p.failed, p.end - p.failed);
        else
            emit(p.stream, c.held.data() + from, p.failed - from);
        from = p.end;
    }
    c.pieces = {};
    c.held = {};
}

void host_reset_console()
{
    console_locked hold;
    c.used = 0;
    c.holding = false;
    c.held.clear();
    c.pieces.clear();
    c.line_copy = 0;
    c.line_open = false;
    c.after_line.clear();
    c.open_line.clear();
    c.continued = 0;
    c.stdout_kind = host_stdout_kind::unknown;
    c.stderr_kind = host_stdout_kind::unknown;
    c.status_len = 0;
    c.status_line_len = -1;
    c.erase_to_end = -1;
    c.column = 0;
}
