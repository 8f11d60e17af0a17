#pragma once

#include "platform/linux/sd_handles.h"

#include "platform/loop.h"

namespace quill::platform::linux_host {

// The loop on sd-event: one sd_event_run per slice, timers on CLOCK_MONOTONIC.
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
    // Seconds on CLOCK_MONOTONIC, for measuring intervals.
    double monotonic() const;

    sd_event* event() const { return event_; }

private:
    sd_event* event_;
};

}  // namespace quill::platform::linux_host
