#pragma once

// A virtual-time event loop for tests: nothing sleeps, and time moves only
// when runSlice is called, so delays of seconds run instantly and in the same
// order on every run.

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "platform/loop.h"

namespace quill::sim {

class SimLoop final : public platform::EventLoop {
public:
    // Time is kept in whole nanoseconds so that sums of slices land exactly
    // on round figures (300 slices of 0.05 s are exactly 15 s).
    using Ticks = std::int64_t;
    static Ticks toTicks(double seconds);
    static double toSeconds(Ticks ticks);

    // Delivers every callback due up to now + seconds, in time order (ties in
    // the order they were scheduled), including callbacks scheduled by
    // callbacks of this slice; then the clock stands at now + seconds.
    void runSlice(double seconds) override;
    void after(double delaySeconds, std::function<void()> callback) override;
    // Virtual time plus the wall-clock offset.
    double wallClock() const override;
    void onStopRequest(std::function<void(int signal)> handler) override { stopHandler_ = std::move(handler); }

    // A stop signal arrives: the handler runs in the next slice.
    void requestStop(int signal);

    // Seconds of virtual monotonic time since the loop was made.
    double now() const { return toSeconds(now_); }
    // Moves the wall clock (not the monotonic one) by `seconds`, as when the
    // system clock is set during a run.
    void shiftWallClock(double seconds) { wallOffset_ += seconds; }
    int slices() const { return slices_; }
    bool idle() const { return queue_.empty(); }

private:
    Ticks now_ = 0;
    double wallOffset_ = 0.0;
    std::uint64_t nextSequence_ = 0;
    int slices_ = 0;
    std::map<std::pair<Ticks, std::uint64_t>, std::function<void()>> queue_;
    std::function<void(int)> stopHandler_;
};

}  // namespace quill::sim
