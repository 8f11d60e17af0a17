/*
 * Ends the process through a stop signal's own default action.
 */
#include "platform/linux/signal_exit.h"

#include <csignal>

namespace quill::platform::linux_host {

void endAsSignalled(int signal) {
    if (signal != SIGHUP && signal != SIGINT && signal != SIGTERM) return;
    std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    // A blocked signal would only stay pending after raise.
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(signal);
}

}  // namespace quill::platform::linux_host
