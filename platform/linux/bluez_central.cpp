// The central manager on BlueZ, over the shared core.

#include "platform/linux/bluez_core.h"
#include "platform/linux/bluez_device.h"

namespace quill::platform::linux_host {
namespace {

// Passes the central manager's calls on to a shared Core, which does the work and posts events to
// the delegate. The Core is held by shared_ptr because its timers and pending calls keep weak
// references to it.
class BluezCentral final : public CentralManager {
public:
    BluezCentral(sd_bus* bus, SdEventLoop& loop, PrinterLock& lock, FinalRequests& finalRequests,
                 CentralManagerDelegate& delegate)
        : core_(std::make_shared<Core>(bus, loop, lock, finalRequests, delegate)) {
        // Called once core_ is set, since start() takes weak references to the core and so needs a
        // shared_ptr to own it already.
        core_->start(*this);
    }
    // A callback under way may keep the core alive past this point, so its queue, calls and
    // matches are dropped here rather than left to its destructor.
    ~BluezCentral() override { core_->stop(); }
    BluezCentral(const BluezCentral&) = delete;
    BluezCentral& operator=(const BluezCentral&) = delete;
    int state() const override { return core_->state(); }
    void scanForPeripherals() override { core_->scan(); }
    void stopScan() override { core_->stopScan(); }
    void connectPeripheral(const std::shared_ptr<Peripheral>& peripheral) override {
        if (auto p = std::dynamic_pointer_cast<BluezPeripheral>(peripheral)) core_->connect(p);
    }
    void cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral, RunEnd end) override {
        if (auto p = std::dynamic_pointer_cast<BluezPeripheral>(peripheral)) core_->cancel(p, end);
    }
    bool handOnProvenLink(const std::shared_ptr<Peripheral>& peripheral) override {
        auto p = std::dynamic_pointer_cast<BluezPeripheral>(peripheral);
        // False, also for a null peripheral or one of another type, means the link was not handed
        // on.
        return p && core_->handOn(p);
    }

private:
    std::shared_ptr<Core> core_;
};

}  // namespace

std::unique_ptr<CentralManager> makeBluezCentral(sd_bus* bus, SdEventLoop& loop, PrinterLock& lock,
                                                 FinalRequests& finalRequests, CentralManagerDelegate& delegate) {
    return std::make_unique<BluezCentral>(bus, loop, lock, finalRequests, delegate);
}

}  // namespace quill::platform::linux_host
