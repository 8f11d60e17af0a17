// What the printer sends back: notifications of its data service, enabled
// with the first write of a link, and read as its credits or its XON/XOFF.

#include <algorithm>
#include <vector>

#include "platform/linux/bluez_core.h"
#include "platform/linux/bluez_device.h"
#include "platform/linux/bluez_gatt.h"

namespace quill::platform::linux_host {

// The printer's controller speaks through its module's notify (or indicate:
// BlueZ delivers both the same way) characteristics beside the written one.
// Nothing waits for the enables: a printer that stays silent, or refuses
// them, is written to as if unheard. The credit control point has its own
// enable (askCredits), and the written characteristic is not listened to:
// its Value changes with the answers to the proof reads as well.
void BluezPeripheral::listen(const BluezCharacteristic& target) {
    auto core = core_.lock();
    if (!core) return;
    listening_ = true;
    const auto service = target.path().substr(0, target.path().rfind('/'));
    const auto creditPoint = Uuid::fromString(CreditGate::kPointUuid);
    for (const auto& path : core->childrenWith(service, kCharacteristicIface)) {
        const auto candidate = core->characteristicFor(path);
        if (!candidate || path == target.path() || candidate->uuid() == creditPoint) continue;
        if ((candidate->properties() & (kPropertyNotify | kPropertyIndicate)) == 0) continue;
        // Heard from now: a notification can come ahead of the enable's reply.
        heardPaths_.push_back(path);
        core->call(path, kCharacteristicIface, "StartNotify", nullptr, [](sd_bus_message*, const sd_bus_error*) {});
    }
}

void BluezPeripheral::characteristicNotified(const std::string& path, const std::vector<std::uint8_t>& value) {
    if (!connected) return;
    if (path == creditPointPath_) {
        if (credits_.notified(value)) releaseHeld();
        return;
    }
    if (std::find(heardPaths_.begin(), heardPaths_.end(), path) != heardPaths_.end()) printerSaid(value);
}

// Every byte the printer sends on its data service comes here: first to the
// reader of an answer the run awaits (a TSPL status byte can be 0x11 or
// 0x13), and what it does not take to the XON/XOFF gate.
void BluezPeripheral::printerSaid(std::span<const std::uint8_t> value) {
    std::vector<std::uint8_t> unanswered;
    for (const std::uint8_t byte : value) {
        // A copy: the reader may clear itself while it runs.
        const auto reader = answerReader_;
        if (!reader || !reader(byte)) unanswered.push_back(byte);
    }
    if (flow_.heard(unanswered)) releaseHeld();
}

}  // namespace quill::platform::linux_host
