// Signals held off for a scope: the one guard for the terminal's state and for making a worker.
#include "threads/threads.h"

#include <signal.h>

host_signal_guard::host_signal_guard(const sigset_t &hold)
{
    pthread_sigmask(SIG_BLOCK, &hold, &saved_);
}

host_signal_guard::~host_signal_guard()
{
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

const sigset_t &host_all_signals()
{
    static const sigset_t all = [] {
        sigset_t set;
        sigfillset(&set);
        return set;
    }();
    return all;
}
