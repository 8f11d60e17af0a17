#pragma once

namespace quill::platform::linux_host {

// Sleeps `seconds` in an event loop of its own; a stop signal (SIGHUP,
// SIGINT, SIGTERM) ends the sleep early. Returns that signal's number, or 0.
int waitUnlessStopped(double seconds);

}  // namespace quill::platform::linux_host
