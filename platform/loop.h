#pragma once

// The event loop, one-shot timers, the clocks and the standard streams.
//
// Notes for implementers:
// - runSlice waits for input at most `seconds` (monotonic), delivers what has
//   arrived (stack events, due timers) on this thread one at a time, and
//   returns; it may return earlier. Nothing is delivered outside runSlice.
// - No busy waiting: the thread sleeps while nothing happens.
// - after() runs the callback once, no earlier than `delaySeconds` on the
//   monotonic clock, from inside a later runSlice. Timers are never cancelled;
//   callbacks still pending when the loop is destroyed never run.
// - wallClock() is wall-clock time in seconds; the run's deadline uses it.
// - onStopRequest() hands the loop the one handler for a request to stop the
//   process (on Linux SIGINT, SIGTERM and SIGHUP; a signal the process was
//   started with ignored stays ignored). The handler runs from inside a later
//   runSlice with the signal's number. Once one request has been handed
//   over, a second one ends the process at once, without any clean-up.

#include <functional>
#include <string_view>

namespace quill::platform {

class EventLoop {
public:
    virtual ~EventLoop() = default;
    virtual void runSlice(double seconds) = 0;
    virtual void after(double delaySeconds, std::function<void()> callback) = 0;
    virtual double wallClock() const = 0;
    virtual void onStopRequest(std::function<void(int signal)> handler) = 0;
};

// Each call writes one whole line (text and its newline) in one write, unbuffered.
// A failed write is not reported.
class Streams {
public:
    virtual ~Streams() = default;
    virtual void writeOut(std::string_view bytes) = 0;
    virtual void writeErr(std::string_view bytes) = 0;
};

}  // namespace quill::platform
