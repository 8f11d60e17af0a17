#include "platform/linux/linux_platform.h"

#include <csignal>

namespace quill::platform::linux_host {
namespace {

// bluetoothd answers within milliseconds; one that does not cannot be helped
// by holding the exit longer.
constexpr double kFinalRequestsLimit = 1.0;

sd_event* newEvent() {
    sd_event* event = nullptr;
    if (sd_event_new(&event) < 0) return nullptr;
    return event;
}

}  // namespace

LinuxPlatform::LinuxPlatform(Purpose purpose)
    : event_(newEvent()), loop_(std::make_unique<SdEventLoop>(event_.get())), lock_(*loop_) {
    // The run's place among the runs to its printer, before it knows which.
    if (purpose == Purpose::Delivery) lock_.arrive();
    sd_bus* bus = nullptr;
    // Honours DBUS_SYSTEM_BUS_ADDRESS. Fails at once when no bus listens.
    if (sd_bus_open_system(&bus) >= 0) {
        attach(bus);
        sd_bus_unref(bus);
    }
    finalRequests_ = std::make_unique<FinalRequests>(bus_);
}

void LinuxPlatform::attach(sd_bus* bus) {
    if (sd_bus_attach_event(bus, event_.get(), SD_EVENT_PRIORITY_NORMAL) < 0) return;
    bus_ = sd_bus_ref(bus);
}

LinuxPlatform::~LinuxPlatform() {
    if (bus_ != nullptr) {
        finalRequests_->awaitHandled(*loop_, kFinalRequestsLimit);
        finalRequests_.reset();
        sd_bus_flush(bus_);
        sd_bus_detach_event(bus_);
        sd_bus_close(bus_);
        sd_bus_unref(bus_);
    }
    loop_.reset();
}

void LinuxPlatform::stopWhen(std::function<bool()> asked, double period) {
    watchForStop(std::make_shared<std::function<bool()>>(std::move(asked)), period);
}

void LinuxPlatform::watchForStop(std::shared_ptr<std::function<bool()>> asked, double period) {
    // Timers die with the loop, which dies with this platform.
    loop_->after(period, [this, asked, period] {
        if ((*asked)()) {
            loop_->requestStop(SIGTERM);
        } else {
            watchForStop(asked, period);
        }
    });
}

std::unique_ptr<CentralManager> LinuxPlatform::makeCentralManager(CentralManagerDelegate& delegate) {
    return makeBluezCentral(bus_, *loop_, lock_, *finalRequests_, delegate);
}

}  // namespace quill::platform::linux_host
