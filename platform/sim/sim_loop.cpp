/*
 * Runs callbacks from a map ordered by due tick and sequence number, moving a virtual clock
 * forward to each one's time.
 */
#include "platform/sim/sim_loop.h"

#include <cmath>

namespace quill::sim {

SimLoop::Ticks SimLoop::toTicks(double seconds) {
    // Negative delays mean "now"; absurdly long ones mean "never within a run".
    if (!(seconds > 0.0)) return 0;
    // 1e9 s becomes 1e18 ns, which still fits the signed 64-bit tick count (about 9.2e18).
    constexpr double kMax = 1e9;
    if (seconds > kMax) seconds = kMax;
    return static_cast<Ticks>(std::llround(seconds * 1e9));
}

double SimLoop::toSeconds(Ticks ticks) { return static_cast<double>(ticks) / 1e9; }

void SimLoop::runSlice(double seconds) {
    ++slices_;
    const Ticks end = now_ + toTicks(seconds);
    while (!queue_.empty() && queue_.begin()->first.first <= end) {
        // Taken out of the queue before it runs, so the callback may schedule more; one due by
        // `end` still runs in this slice.
        auto node = queue_.extract(queue_.begin());
        if (node.key().first > now_) now_ = node.key().first;
        node.mapped()();
    }
    now_ = end;
}

void SimLoop::after(double delaySeconds, std::function<void()> callback) {
    queue_.emplace(std::make_pair(now_ + toTicks(delaySeconds), nextSequence_++), std::move(callback));
}

void SimLoop::requestStop(int signal) {
    after(0.0, [this, signal] {
        if (stopHandler_) stopHandler_(signal);
    });
}

double SimLoop::wallClock() const { return toSeconds(now_) + wallOffset_; }

}  // namespace quill::sim
