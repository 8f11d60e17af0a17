#pragma once

namespace quill::platform::linux_host {

// Ends the process the way `signal` would have ended it, so that a shell or
// supervisor waiting for it sees the signal rather than an exit status.
// Returns only for a signal that is not a stop signal (SIGHUP, SIGINT,
// SIGTERM).
void endAsSignalled(int signal);

}  // namespace quill::platform::linux_host
