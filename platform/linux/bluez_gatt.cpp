// Service discovery and the value length on BlueZ's GATT objects.

#include <algorithm>

#include "platform/linux/bluez_core.h"
#include "platform/linux/bluez_device.h"
#include "platform/linux/bluez_gatt.h"

namespace quill::platform::linux_host {
namespace {

// The ATT value limit is 512 bytes, and bluetoothd 5.66 serving GATT drops
// or rejects writes above 510; staying at 510 works with both.
constexpr std::int64_t kMaxValueLength = 510;
// Without an MTU property (BlueZ before 5.62): the default ATT MTU minus 3.
constexpr std::int64_t kDefaultValueLength = 20;

}  // namespace

// BlueZ keeps a known device's GATT objects across links and announces a
// new MTU only on the link that created them, so after a reconnection the
// mirror would keep the old value (23 at first): ask for it.
void Core::refreshMtu(const std::string& device, std::function<void()> then) {
    std::vector<std::string> characteristics;
    for (const auto& service : childrenWith(device, kServiceIface)) {
        for (auto& c : childrenWith(service, kCharacteristicIface)) characteristics.push_back(std::move(c));
    }
    if (characteristics.empty()) {
        if (then) post(std::move(then));
        return;
    }
    call(characteristics.front(), kPropertiesIface, "Get",
         [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", kCharacteristicIface, "MTU"); },
         [this, characteristics, then](sd_bus_message* reply, const sd_bus_error* error) {
             std::uint16_t mtu = 0;
             if (error == nullptr && reply != nullptr && sd_bus_message_enter_container(reply, 'v', "q") > 0 &&
                 sd_bus_message_read_basic(reply, 'q', &mtu) > 0) {
                 for (const auto& path : characteristics) {
                     auto obj = objects_.find(path);
                     if (obj == objects_.end()) continue;
                     auto it = obj->second.find(kCharacteristicIface);
                     if (it != obj->second.end()) it->second["MTU"] = std::int64_t{mtu};
                 }
             }
             if (then) then();
         });
}

void BluezPeripheral::discoverServices() {
    auto core = core_.lock();
    if (!core) return;
    servicesRequested = true;
    const Properties* p = core->props(path_, kDeviceIface);
    const bool* resolved = p != nullptr ? property<bool>(*p, "ServicesResolved") : nullptr;
    if (resolved != nullptr && *resolved) deliverServices();
    // Otherwise ServicesResolved turning true delivers them.
}

void BluezPeripheral::deliverServices() {
    auto core = core_.lock();
    if (!core || !servicesRequested) return;
    servicesRequested = false;
    auto self = shared_from_this();
    core->refreshMtu(path_, [core, self] {
        std::vector<std::shared_ptr<Service>> list;
        for (const auto& path : core->childrenWith(self->path_, kServiceIface)) {
            auto service = core->serviceFor(path);
            // Generic Access and Generic Attribute belong to the stack.
            if (!service || service->uuid() == Uuid::fromShort(0x1800) || service->uuid() == Uuid::fromShort(0x1801))
                continue;
            list.push_back(service);
        }
        self->services_ = std::move(list);
        if (self->delegate_ != nullptr) self->delegate_->peripheralDidDiscoverServices(self, std::nullopt);
    });
}

void BluezPeripheral::discoverCharacteristics(const std::shared_ptr<Service>& service) {
    auto core = core_.lock();
    auto bluezService = std::dynamic_pointer_cast<BluezService>(service);
    if (!core || !bluezService) return;
    auto self = shared_from_this();
    core->post([core, self, bluezService] {
        std::vector<std::shared_ptr<Characteristic>> list;
        for (const auto& path : core->childrenWith(bluezService->path(), kCharacteristicIface)) {
            if (auto c = core->characteristicFor(path)) list.push_back(c);
        }
        bluezService->setCharacteristics(std::move(list));
        if (self->delegate_ != nullptr)
            self->delegate_->peripheralDidDiscoverCharacteristicsForService(self, bluezService, std::nullopt);
    });
}

std::int64_t BluezPeripheral::maximumWriteValueLength(WriteType) const {
    auto core = core_.lock();
    if (!core) return kDefaultValueLength;
    // Every characteristic of the device shares the ATT bearer's MTU; it can
    // grow after the exchange, so it is read afresh each time.
    for (const auto& service : core->childrenWith(path_, kServiceIface)) {
        for (const auto& path : core->childrenWith(service, kCharacteristicIface)) {
            const Properties* p = core->props(path, kCharacteristicIface);
            const std::int64_t* mtu = p != nullptr ? property<std::int64_t>(*p, "MTU") : nullptr;
            if (mtu == nullptr) continue;
            if (*mtu < 23) return kDefaultValueLength;
            return std::min(*mtu - 3, kMaxValueLength);
        }
    }
    return kDefaultValueLength;
}

}  // namespace quill::platform::linux_host
