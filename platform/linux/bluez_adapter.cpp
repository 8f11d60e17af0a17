// The adapter: its state as the central reports it, and the scan.

#include <algorithm>
#include <cstring>

#include "platform/linux/bluez_core.h"
#include "platform/linux/bluez_device.h"

namespace quill::platform::linux_host {
namespace {

// The alias BlueZ makes up from the address when a device has no name.
bool isAddressAlias(const std::string& alias, const std::string* address) {
    if (address == nullptr) return false;
    std::string dashed = *address;
    std::replace(dashed.begin(), dashed.end(), ':', '-');
    return alias == dashed || alias == *address;
}

}  // namespace

void Core::setState(int state) {
    if (stateDelivered_ && state == state_) return;
    state_ = state;
    stateDelivered_ = true;
    post([this] { delegate_.centralManagerDidUpdateState(*central_); });
}

void Core::updateState() {
    if (!bluezPresent_) {
        if (bluezAbsent_) setState(stackStarting() ? kStateResetting : kStateUnsupported);
        return;
    }
    std::string first;
    for (const auto& [path, ifaces] : objects_) {
        if (ifaces.count(kAdapterIface) != 0) {
            first = path;
            break;
        }
    }
    // A starting bluetoothd may announce its adapters in either order: the
    // first in path order is the one used, and a scan asked for on the one
    // announced before it goes on on it, since a state that stays "powered
    // on" asks nobody to scan again.
    bool scanMoves = false;
    if (first != adapter_) {
        if (scanning_ && !adapter_.empty() && objects_.count(adapter_) != 0)
            call(adapter_, kAdapterIface, "StopDiscovery", nullptr, nullptr);
        scanMoves = scanning_;
        adapter_ = first;
        scanning_ = false;
        ++scanRound_;
    }
    if (first.empty()) {
        setState(stackStarting() ? kStateResetting : kStateUnsupported);
        return;
    }
    const Properties& p = objects_[first][kAdapterIface];
    const bool* powered = property<bool>(p, "Powered");
    const std::string* powerState = property<std::string>(p, "PowerState");
    if (powered != nullptr && *powered) {
        const bool wasOn = stateDelivered_ && state_ == kStatePoweredOn;
        setState(kStatePoweredOn);
        if (scanMoves && wasOn) scan();
    } else if (powerState != nullptr && *powerState == "off-enabling") {
        setState(kStateUnknown);  // being switched on
    } else if (powerState != nullptr && *powerState == "off-blocked") {
        setState(kStatePoweredOff);  // switched off by rfkill: not coming on by itself
    } else {
        setState(stackStarting() ? kStateResetting : kStatePoweredOff);
    }
}

void Core::stackChanging() {
    starting_ = true;
    const std::uint64_t round = ++graceRound_;
    std::weak_ptr<Core> weak = weak_from_this();
    loop_.after(kStartingGraceSeconds, [weak, round] {
        auto self = weak.lock();
        // A later change has started the grace afresh, with a timer of its own.
        if (!self || self->graceRound_ != round) return;
        self->starting_ = false;
        self->updateState();
    });
}

bool Core::stackStarting() const { return starting_; }

void Core::bluezGone() {
    bluezPresent_ = false;
    bluezAbsent_ = true;
    objects_.clear();
    adapter_.clear();
    scanning_ = false;
    for (auto& [path, p] : peripherals_) {
        if (p->connected || p->connecting) p->linkGone();
    }
    stackChanging();
    setState(kStateResetting);
}

void Core::scan() {
    if (adapter_.empty()) return;
    for (auto& [path, p] : peripherals_) p->discovered = false;
    scanning_ = true;
    startDiscovery();
    // Devices already seen advertising in a discovery another client runs:
    // BlueZ clears RSSI when discovery stops, so RSSI means "advertising now".
    // A device linked to this adapter counts as seen too: a printer stops
    // advertising while linked, and bluetoothd keeps a link whose owner was
    // killed, so that printer would never be found again.
    for (const auto& path : childrenWith(adapter_, kDeviceIface)) {
        const Properties* p = props(path, kDeviceIface);
        if (p == nullptr) continue;
        const bool* linked = property<bool>(*p, "Connected");
        if (property<std::int64_t>(*p, "RSSI") != nullptr || (linked != nullptr && *linked))
            deviceSeen(path, true, false);
    }
    refreshScanLater();
}

void Core::startDiscovery() {
    // Sent in this order on one connection, so the filter applies first.
    call(adapter_, kAdapterIface, "SetDiscoveryFilter",
         [](sd_bus_message* m) {
             return sd_bus_message_append(m, "a{sv}", 2, "Transport", "s", "le", "DuplicateData", "b", 0);
         },
         [](sd_bus_message*, const sd_bus_error*) {});
    call(adapter_, kAdapterIface, "StartDiscovery", nullptr, [this](sd_bus_message*, const sd_bus_error* error) {
        if (error != nullptr && error->name != nullptr &&
            std::strcmp(error->name, SD_BUS_ERROR_ACCESS_DENIED) == 0)
            setState(kStateUnauthorized);
    });
}

// A scan with the controller's duplicate filter on (bluetoothd 5.67 and
// later use it for this filter) hears each advertiser once per scan start,
// and a report that arrives as the scan starts can be lost on the host; the
// printer would then stay unheard for the whole run. Starting the scan
// afresh now and then hears it again.
void Core::refreshScanLater() {
    const std::uint64_t round = ++scanRound_;
    std::weak_ptr<Core> weak = weak_from_this();
    loop_.after(kScanRefreshSeconds, [weak, round] {
        auto self = weak.lock();
        if (!self || !self->scanning_ || self->scanRound_ != round || self->adapter_.empty()) return;
        // The next start waits for the stop: bluetoothd answers StopDiscovery
        // once the controller has stopped.
        self->call(self->adapter_, kAdapterIface, "StopDiscovery", nullptr,
                   [weak, round](sd_bus_message*, const sd_bus_error*) {
                       auto core = weak.lock();
                       if (!core || !core->scanning_ || core->scanRound_ != round || core->adapter_.empty()) return;
                       core->startDiscovery();
                       core->refreshScanLater();
                   });
    });
}

void Core::stopScan() {
    if (!scanning_) return;
    scanning_ = false;
    ++scanRound_;
    call(adapter_, kAdapterIface, "StopDiscovery", nullptr, nullptr);
}

void Core::deviceSeen(const std::string& path, bool advertising, bool renamed) {
    if (!scanning_ || adapter_.empty() || !isUnder(path, adapter_)) return;
    auto peripheral = peripheralFor(path);
    if (advertising && !peripheral->discovered) {
        peripheral->discovered = true;
        deliverDiscovery(peripheral);
    } else if (renamed && peripheral->discovered) {
        // Scan responses bring names late: report the device again.
        deliverDiscovery(peripheral);
    }
}

void Core::deliverDiscovery(const std::shared_ptr<BluezPeripheral>& peripheral) {
    post([this, peripheral] {
        AdvertisementData data;
        int rssi = 127;  // "not available", as HCI reports it
        if (const Properties* p = props(peripheral->path(), kDeviceIface)) {
            const auto* alias = property<std::string>(*p, "Alias");
            if (alias != nullptr && !alias->empty() && !isAddressAlias(*alias, property<std::string>(*p, "Address")))
                data[kAdvertisementDataLocalNameKey] = *alias;
            if (const auto* value = property<std::int64_t>(*p, "RSSI")) rssi = static_cast<int>(*value);
            if (const auto* listed = property<std::vector<std::string>>(*p, "UUIDs")) {
                std::vector<Uuid> services;
                for (const auto& text : *listed) {
                    if (auto uuid = Uuid::fromString(text)) services.push_back(*uuid);
                }
                if (!services.empty()) data[kAdvertisementDataServiceUUIDsKey] = std::move(services);
            }
        }
        delegate_.centralManagerDidDiscoverPeripheral(*central_, peripheral, data, rssi);
    });
}

}  // namespace quill::platform::linux_host
