// The suite runs under whatever its parent left behind: nohup ignores SIGHUP, some runners
// ignore SIGINT, SIGQUIT or SIGTERM. The tests that expect a signal to end a child (or the
// host's handlers to catch it) need the default actions, so every signal gets its default
// before the first test, as a fresh login shell would give it.
#include <csignal>

namespace {

const bool defaults_set = [] {
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            std::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    return true;
}();

}  // namespace
