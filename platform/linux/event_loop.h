#pragma once

#include <functional>
#include <vector>

#include "platform/linux/sd_handles.h"
#include "platform/loop.h"

namespace quill::platform::linux_host {

// The loop on sd-event: one sd_event_run per slice, timers on CLOCK_MONOTONIC,
// stop signals as sd-event signal sources (blocked, read from a signalfd).
class SdEventLoop final : public EventLoop {
public:
    // Takes a reference on `event`.
    explicit SdEventLoop(sd_event* event);
    ~SdEventLoop() override;
    SdEventLoop(const SdEventLoop&) = delete;
    SdEventLoop& operator=(const SdEventLoop&) = delete;

    void runSlice(double seconds) override;
    void after(double delaySeconds, std::function<void()> callback) override;
    double wallClock() const override;
    void onStopRequest(std::function<void(int signal)> handler) override;
    // A stop the program itself asks for (a server's job cancelled),
    // handled as a stop signal would be; call it from inside a slice.
    void requestStop(int signal);
    // Seconds on CLOCK_MONOTONIC, for measuring intervals.
    double monotonic() const;

    sd_event* event() const { return event_; }

private:
    static int onSignal(sd_event_source* source, const struct signalfd_siginfo* info, void* userdata);

    sd_event* event_;
    std::function<void(int)> stopHandler_;
    std::vector<EventSourcePtr> signalSources_;
    bool stopRequested_ = false;
};

}  // namespace quill::platform::linux_host
