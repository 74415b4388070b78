#include "platform/child_signals.hpp"

#include <signal.h>

namespace kestrune::platform {

void reset_signals_for_exec() {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::sigaction(sig, &fallback, nullptr);  // the C library's own signals refuse; that is fine
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace kestrune::platform
