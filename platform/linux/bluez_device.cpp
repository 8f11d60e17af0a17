// A device's link: connect, adopt a link that is up already, cancel, and
// the disconnection.

#include "platform/linux/bluez_core.h"
#include "platform/linux/bluez_device.h"

namespace quill::platform::linux_host {
namespace {

// BlueZ drops a link 2 s after Disconnect; a link found up at connect time
// is adopted only once it has outlived that.
constexpr double kAdoptDelay = 2.5;

}  // namespace

void Core::connect(const std::shared_ptr<BluezPeripheral>& peripheral) {
    const Properties* p = props(peripheral->path(), kDeviceIface);
    const bool* isConnected = p != nullptr ? property<bool>(*p, "Connected") : nullptr;
    peripheral->connecting = true;
    peripheral->adoptPending = false;
    peripheral->borrowedLink = false;
    if (isConnected == nullptr || !*isConnected) {
        sendConnect(peripheral);
        return;
    }
    // Linked already. That may be the link of a run that just ended: BlueZ
    // keeps it up for 2 s after Disconnect, and adopting it would lose it
    // mid-transfer. Give it that long to go; if it stays, it is another
    // client's connection and counts as ours.
    peripheral->adoptPending = true;
    std::weak_ptr<Core> weakCore = weak_from_this();
    std::weak_ptr<BluezPeripheral> weak = peripheral;
    loop_.after(kAdoptDelay, [weakCore, weak] {
        auto core = weakCore.lock();
        auto target = weak.lock();
        if (!core || !target || !target->connecting || !target->adoptPending) return;
        target->adoptPending = false;
        target->connecting = false;
        target->connected = true;
        target->borrowedLink = true;
        core->delegate().centralManagerDidConnectPeripheral(core->central(), target);
    });
}

void Core::sendConnect(const std::shared_ptr<BluezPeripheral>& peripheral) {
    std::weak_ptr<BluezPeripheral> weak = peripheral;
    call(peripheral->path(), kDeviceIface, "Connect", nullptr,
         [this, weak](sd_bus_message*, const sd_bus_error* error) {
             auto target = weak.lock();
             if (!target || !target->connecting) return;
             target->connecting = false;
             if (error == nullptr) {
                 if (target->connected) return;
                 target->connected = true;
                 post([this, target] { delegate_.centralManagerDidConnectPeripheral(*central_, target); });
             } else {
                 Error e{errorText(error)};
                 post([this, target, e] { delegate_.centralManagerDidFailToConnectPeripheral(*central_, target, e); });
             }
         });
}

void Core::cancel(const std::shared_ptr<BluezPeripheral>& peripheral) {
    peripheral->connecting = false;
    peripheral->adoptPending = false;
    // Device1.Disconnect drops the link for every client: one that another
    // program made stays up for it, as it was before the run.
    if (peripheral->borrowedLink && peripheral->connected) return;
    // Disconnect also abandons a Connect still under way.
    call(peripheral->path(), kDeviceIface, "Disconnect", nullptr, nullptr);
}

void Core::deviceChanged(const std::string& path, const Properties& changed) {
    auto found = peripherals_.find(path);
    std::shared_ptr<BluezPeripheral> peripheral = found != peripherals_.end() ? found->second : nullptr;
    if (peripheral) {
        if (const bool* c = property<bool>(changed, "Connected")) {
            if (*c && peripheral->connecting && !peripheral->connected && !peripheral->adoptPending) {
                peripheral->connecting = false;
                peripheral->connected = true;
                post([this, peripheral] { delegate_.centralManagerDidConnectPeripheral(*central_, peripheral); });
            } else if (!*c && peripheral->connected) {
                peripheral->linkGone();
            } else if (!*c && peripheral->connecting && peripheral->adoptPending) {
                // The old link is gone: connect afresh.
                peripheral->adoptPending = false;
                sendConnect(peripheral);
            }
        }
        if (const bool* r = property<bool>(changed, "ServicesResolved")) {
            if (*r && peripheral->servicesRequested && peripheral->connected) peripheral->deliverServices();
        }
    }
    const bool advertising = changed.count("RSSI") != 0 && property<std::int64_t>(changed, "RSSI") != nullptr;
    const bool renamed = changed.count("Name") != 0 || changed.count("Alias") != 0;
    if (advertising || renamed) deviceSeen(path, advertising, renamed);
}

std::optional<std::string> BluezPeripheral::name() const {
    auto core = core_.lock();
    if (!core) return std::nullopt;
    const Properties* p = core->props(path_, kDeviceIface);
    const std::string* n = p != nullptr ? property<std::string>(*p, "Name") : nullptr;
    if (n == nullptr) return std::nullopt;
    return *n;
}

void BluezPeripheral::linkGone() {
    auto core = core_.lock();
    const bool wasConnected = connected;
    connected = false;
    connecting = false;
    servicesRequested = false;
    writesLinkGone();
    // Bytes not proven by now went with the link: they stay unproven, so a
    // settle that runs before the disconnection event cannot call them sent.
    if (!core || !wasConnected) return;
    auto self = shared_from_this();
    core->post([core, self] {
        core->delegate().centralManagerDidDisconnectPeripheral(core->central(), self, Error{"Connection lost"});
    });
}

void BluezPeripheral::deliver(std::function<void(BluezPeripheral&)> event) {
    auto core = core_.lock();
    if (!core) return;
    std::weak_ptr<BluezPeripheral> weak = shared_from_this();
    core->post([weak, event = std::move(event)] {
        auto p = weak.lock();
        if (p && p->delegate_ != nullptr) event(*p);
    });
}

}  // namespace quill::platform::linux_host
