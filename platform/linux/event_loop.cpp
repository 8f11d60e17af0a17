#include "platform/linux/event_loop.h"

#include <cmath>
#include <csignal>
#include <ctime>
#include <utility>

#include <sys/signalfd.h>

namespace quill::platform::linux_host {
namespace {

std::uint64_t toMicroseconds(double seconds) {
    if (!(seconds > 0.0)) return 0;  // negative and NaN alike
    const double us = std::ceil(seconds * 1e6);
    if (us >= 1e15) return 1'000'000'000'000'000ULL;
    return static_cast<std::uint64_t>(us);
}

int onTimer(sd_event_source* source, std::uint64_t, void* userdata) {
    auto callback = std::move(*static_cast<std::function<void()>*>(userdata));
    // The source is floating (owned by the loop): take a reference, end the
    // loop's ownership and drop it; the destroy callback frees the holder.
    sd_event_source_ref(source);
    sd_event_source_set_floating(source, 0);
    sd_event_source_unref(source);
    if (callback) callback();
    return 0;
}

void freeCallback(void* userdata) { delete static_cast<std::function<void()>*>(userdata); }

constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGTERM};

// The stop signals this process takes; one it was started with ignored
// (nohup, a background job) stays ignored.
sigset_t stopSignalsTaken() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kStopSignals) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaddset(&set, sig);
    }
    return set;
}

}  // namespace

SdEventLoop::SdEventLoop(sd_event* event) : event_(sd_event_ref(event)) {}

SdEventLoop::~SdEventLoop() {
    signalSources_.clear();
    sd_event_unref(event_);
}

void SdEventLoop::runSlice(double seconds) {
    const std::uint64_t us = toMicroseconds(seconds);
    if (event_ != nullptr && sd_event_run(event_, us) >= 0) return;
    // No usable loop: sleep out the slice rather than spin until the deadline.
    timespec ts{static_cast<time_t>(us / 1'000'000), static_cast<long>((us % 1'000'000) * 1000)};
    nanosleep(&ts, nullptr);
}

void SdEventLoop::after(double delaySeconds, std::function<void()> callback) {
    auto* holder = new std::function<void()>(std::move(callback));
    sd_event_source* source = nullptr;
    // 1 ms accuracy: the delays here are tenths of seconds, and a tight
    // accuracy would stop sd-event from coalescing wake-ups.
    if (sd_event_add_time_relative(event_, &source, CLOCK_MONOTONIC, toMicroseconds(delaySeconds), 1000, onTimer,
                                   holder) < 0) {
        delete holder;
        return;
    }
    sd_event_source_set_destroy_callback(source, freeCallback);
    // Owned by the loop from here on: freed when it fires or with the loop.
    sd_event_source_set_floating(source, 1);
    sd_event_source_unref(source);
}

namespace {

double seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

double SdEventLoop::wallClock() const { return seconds(CLOCK_REALTIME); }

double SdEventLoop::monotonic() const { return seconds(CLOCK_MONOTONIC); }

void SdEventLoop::onStopRequest(std::function<void(int signal)> handler) {
    stopHandler_ = std::move(handler);
    if (event_ == nullptr || !signalSources_.empty()) return;
    // sd-event reads signals from a signalfd, which sees only blocked ones.
    const sigset_t taken = stopSignalsTaken();
    sigprocmask(SIG_BLOCK, &taken, nullptr);
    for (int sig : kStopSignals) {
        if (sigismember(&taken, sig) != 1) continue;
        sd_event_source* source = nullptr;
        if (sd_event_add_signal(event_, &source, sig, onSignal, this) >= 0) signalSources_.emplace_back(source);
    }
}

int SdEventLoop::onSignal(sd_event_source*, const struct signalfd_siginfo* info, void* userdata) {
    auto* self = static_cast<SdEventLoop*>(userdata);
    const int sig = static_cast<int>(info->ssi_signo);
    if (self->stopRequested_) return 0;
    self->stopRequested_ = true;
    // The clean-up may be slow (a link to drop, a bus to flush); a second
    // signal must not wait for it. Unblocked, it takes its default action.
    const sigset_t taken = stopSignalsTaken();
    sigprocmask(SIG_UNBLOCK, &taken, nullptr);
    if (self->stopHandler_) self->stopHandler_(sig);
    return 0;
}

void SdEventLoop::requestStop(int signal) {
    if (stopRequested_) return;
    stopRequested_ = true;
    if (stopHandler_) stopHandler_(signal);
}

}  // namespace quill::platform::linux_host
