// The interrupt key (SIGINT), every terminating signal, and process end.
//
// Ctrl-C behaves as on DOS: the handler only notes the press, and the installed routine runs at
// the next service that checks for it (console output, keyboard read, file read and write), in
// the program's own flow, so the routine may print, delete and end the process normally.
//
// Every other signal whose default action ends the process (TERM, HUP, QUIT, USR1, ALRM, XCPU,
// the real-time ones...) cannot wait for a check: the process may be blocked anywhere (a key
// read, a slow device). Their handler settles the copies itself with async-signal-safe calls
// only (publish/batch.cpp: the copies already reported as copied are flushed and named, the one
// in progress goes), gives the terminal its mode back, and then dies of the same signal, so the
// parent sees what it sent. A fault the kernel raises for our own code (SIGSEGV from a bad
// access) is not trusted to run anything: the unnamed copies vanish with the process.
// SIGPIPE and SIGXFSZ are ignored from the start (drives/drive_table.cpp): they become failed
// writes. Every handler runs on the main thread: our workers block every signal.
#include "terminal/state.h"
#include "publish/publish.h"
#include "threads/threads.h"
#include "dos_services.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <unistd.h>

namespace {

host_terminal_part &m = terminal_state();

static_assert(std::atomic<int>::is_always_lock_free, "the key's handler stores to it");

void on_interrupt_key(int)
{
    m.interrupt_pressed = 1;
}

[[noreturn]] void on_terminate(int sig, siginfo_t *info, void *)
{
    // Sent by a process (kill, a timer, a limit), not raised by a fault of our own.
    bool sent = info == nullptr || info->si_code <= 0 || sig == SIGXCPU || sig == SIGALRM ||
                sig == SIGVTALRM || sig == SIGPROF || sig == SIGIO;
    if (sent)
        host_settle_copies_on_signal();
    host_take_status_away();
    host_restore_terminal();
    host_raise_as_default(sig);
    _exit(128 + sig);  // not reached: the default action of each of these ends the process
}

// The signals whose default action ends the process, but the key (SIGINT) and the two that
// become failed writes.
bool terminates(int sig)
{
    switch (sig) {
    case SIGHUP:
    case SIGQUIT:
    case SIGILL:
    case SIGTRAP:
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
    case SIGUSR1:
    case SIGSEGV:
    case SIGUSR2:
    case SIGALRM:
    case SIGTERM:
    case SIGSTKFLT:
    case SIGXCPU:
    case SIGVTALRM:
    case SIGPROF:
    case SIGIO:
    case SIGPWR:
    case SIGSYS:
        return true;
    default:
        return sig >= SIGRTMIN && sig <= SIGRTMAX;
    }
}

// A signal that was ignored when the process started stays ignored: whoever started us asked
// for that.
void install_terminate(int sig)
{
    if (host_signal_ignored(sig))
        return;
    struct sigaction sa {};
    sa.sa_sigaction = on_terminate;
    sa.sa_flags = SA_SIGINFO;
    sigfillset(&sa.sa_mask);  // one cleanup at a time, and no Ctrl-C note in the middle of it
    sigaction(sig, &sa, nullptr);
}

}  // namespace

const sigset_t &host_terminating_signals()
{
    static const sigset_t set = [] {
        sigset_t hold;
        sigemptyset(&hold);
        for (int sig = 1; sig < NSIG; ++sig)
            if (terminates(sig))
                sigaddset(&hold, sig);
        return hold;
    }();
    return set;
}

bool host_signal_ignored(int sig)
{
    struct sigaction old {};
    return sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

void host_set_signal_action(int sig, void (*handler)(int), struct sigaction *was)
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, was);
}

void host_raise_as_default(int sig, struct sigaction *was)
{
    host_set_signal_action(sig, SIG_DFL, was);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
}

void host_install_signal_handlers()
{
    if (m.handlers_installed)
        return;
    m.handlers_installed = true;
    for (int sig = 1; sig < NSIG; ++sig)
        if (terminates(sig))
            install_terminate(sig);
}

bool host_interrupt_pending()
{
    return m.interrupt_pressed != 0;
}

void host_check_interrupt()
{
    if (m.interrupt_pressed == 0)
        return;
    m.interrupt_pressed = 0;
    // From now on the key is ignored, as DOS does once its routine has been called.
    host_set_signal_action(SIGINT, SIG_IGN);
    // Under read-back the lines wait for proof that is not waited for any more: what was
    // proven goes out, the rest is not claimed, before the routine speaks.
    host_give_up_read_back();
    host_release_console();
    if (m.interrupt_routine != nullptr)
        m.interrupt_routine();
}

void dos_set_interrupt_routine(void (*routine)())
{
    HOST_ASSERT_MAIN();
    host_install_signal_handlers();
    m.interrupt_routine = routine;
    // Looked at once: after a press the key is ignored by our own doing, which must not count.
    if (m.sigint_at_start == host_sigint_at_start::unknown)
        m.sigint_at_start = host_signal_ignored(SIGINT) ? host_sigint_at_start::ignored
                                                        : host_sigint_at_start::not_ignored;
    if (m.sigint_at_start == host_sigint_at_start::ignored)
        return;
    struct sigaction sa {};
    sa.sa_handler = on_interrupt_key;
    sigemptyset(&sa.sa_mask);
    // Restarted calls keep the other services simple; the key read waits in ppoll(), which a
    // signal always interrupts, so the press is still answered at once.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
}

void dos_exit(int code)
{
    HOST_ASSERT_MAIN();
    // Whatever is reported as copied gets its name before the process goes (the summary's
    // disk reset did it already on the normal way out; the interrupt routine comes here).
    host_publish_copies();
    host_flush_written();
    // The copies are read back before their lines go out; the interrupt key gave that up (and
    // let out the lines it proved) before its routine came here.
    host_check_copies_again();
    host_release_console();
    host_flush_console();
    host_take_status_away();
    host_restore_terminal();
    std::exit(code);
}

void host_reset_interrupt()
{
    m.interrupt_pressed = 0;
    m.interrupt_routine = nullptr;
    m.sigint_at_start = host_sigint_at_start::unknown;
    host_set_signal_action(SIGINT, SIG_DFL);
}
