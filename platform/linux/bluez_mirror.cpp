// The mirror of BlueZ's object tree and the objects made from it.

#include <cstring>

#include "platform/linux/bluez_core.h"
#include "platform/linux/bluez_device.h"
#include "platform/linux/bluez_gatt.h"

namespace quill::platform::linux_host {

// The slash test keeps siblings apart: with parent /a/dev_1, the path /a/dev_1/service0 is under
// it, while /a/dev_12 and /a/dev_1 itself are not. Depth does not matter, so a characteristic is
// under its device as well as under its service.
bool isUnder(const std::string& path, const std::string& parent) {
    return path.size() > parent.size() + 1 && path.compare(0, parent.size(), parent) == 0 &&
           path[parent.size()] == '/';
}

// Fills the mirror in one go from BlueZ's object manager. The answer comes in the callback, so
// until then callers see the tree as it was.
void Core::loadObjects() {
    call("/", kObjectManagerIface, "GetManagedObjects", nullptr,
         [this](sd_bus_message* reply, const sd_bus_error* error) {
             if (error != nullptr) {
                 const std::string name = error->name != nullptr ? error->name : "";
                 // Being refused access says nothing about whether bluetoothd runs, so the
                 // presence flags stay as they are and updateState is skipped.
                 if (name == SD_BUS_ERROR_ACCESS_DENIED) {
                     setState(kStateUnauthorized);
                     return;
                 }
                 // The present flag must be set here although the tree is still unknown:
                 // onInterfacesAdded drops everything while it is false.
                 if (name == SD_BUS_ERROR_UNKNOWN_METHOD || name == SD_BUS_ERROR_UNKNOWN_OBJECT ||
                     name == SD_BUS_ERROR_UNKNOWN_INTERFACE) {
                     // bluetoothd is up but not serving its objects yet:
                     // they come as InterfacesAdded.
                     bluezPresent_ = true;
                     bluezAbsent_ = false;
                 } else {
                     // Not running (yet), or the bus went away.
                     bluezAbsent_ = true;
                     stackChanging();
                 }
                 updateState();
                 return;
             }
             ObjectTree tree;
             if (reply == nullptr || !readObjectTree(reply, tree)) tree.clear();  // unreadable: nothing known
             bluezPresent_ = true;
             bluezAbsent_ = false;
             // The snapshot replaces the whole tree instead of merging, so objects that no longer
             // exist disappear. updateState comes after it because it has to judge the new tree.
             objects_ = std::move(tree);
             updateState();
         });
}

// The pointer leads into the mirror itself and dies when that interface or object is erased or the
// tree is replaced: read it at once and don't keep it for a later callback. Null means that the
// object or the interface is unknown.
const Properties* Core::props(const std::string& path, const char* iface) const {
    auto obj = objects_.find(path);
    if (obj == objects_.end()) return nullptr;
    auto it = obj->second.find(iface);
    return it == obj->second.end() ? nullptr : &it->second;
}

// Paths are sorted, so those sharing the parent's prefix lie together and the scan ends at the
// first without it. A sibling like dev_12 beside dev_1 shares the prefix and is skipped, not taken
// as the end. The result holds copies in path order, at any depth below the parent.
std::vector<std::string> Core::childrenWith(const std::string& parent, const char* iface) const {
    std::vector<std::string> out;
    for (auto it = objects_.lower_bound(parent); it != objects_.end(); ++it) {
        if (it->first.compare(0, parent.size(), parent) != 0) break;
        if (isUnder(it->first, parent) && it->second.count(iface) != 0) out.push_back(it->first);
    }
    return out;
}

// Gives the same object for a path every time, made on first request even if the mirror doesn't
// know the path. The peripheral gets the core weakly because the core owns it here.
std::shared_ptr<BluezPeripheral> Core::peripheralFor(const std::string& path) {
    auto& p = peripherals_[path];
    if (!p) p = std::make_shared<BluezPeripheral>(weak_from_this(), path);
    return p;
}

// A service is made once per path, so the characteristics list set on it is still there at the
// next lookup. A missing or unreadable UUID gives null and is not cached, so a later call can
// still succeed.
std::shared_ptr<BluezService> Core::serviceFor(const std::string& path) {
    auto it = services_.find(path);
    if (it != services_.end()) return it->second;
    const Properties* p = props(path, kServiceIface);
    const std::string* text = p != nullptr ? property<std::string>(*p, "UUID") : nullptr;
    auto uuid = text != nullptr ? Uuid::fromString(*text) : std::nullopt;
    if (!uuid) return nullptr;
    auto service = std::make_shared<BluezService>(path, *uuid);
    services_[path] = service;
    return service;
}

// Cached like the services. The flags are translated only when the object is made, so a later
// change of Flags in the mirror does not reach it.
std::shared_ptr<BluezCharacteristic> Core::characteristicFor(const std::string& path) {
    auto it = characteristics_.find(path);
    if (it != characteristics_.end()) return it->second;
    const Properties* p = props(path, kCharacteristicIface);
    const std::string* text = p != nullptr ? property<std::string>(*p, "UUID") : nullptr;
    auto uuid = text != nullptr ? Uuid::fromString(*text) : std::nullopt;
    if (!uuid) return nullptr;
    std::uint32_t bits = 0;
    bool signsWrites = false;
    // A parsed UUID implies that p is not null. Flags "write-without-response" and "notify" give
    // those two bits; names not listed here are ignored, and without Flags the bits stay 0, so
    // listen passes the characteristic by.
    if (const auto* flags = property<std::vector<std::string>>(*p, "Flags")) {
        for (const auto& flag : *flags) {
            if (flag == "write") bits |= kPropertyWrite;
            if (flag == "write-without-response") bits |= kPropertyWriteWithoutResponse;
            if (flag == "notify") bits |= kPropertyNotify;
            if (flag == "indicate") bits |= kPropertyIndicate;
            if (flag == "authenticated-signed-writes") signsWrites = true;
        }
    }
    auto characteristic = std::make_shared<BluezCharacteristic>(path, *uuid, bits, signsWrites);
    characteristics_[path] = characteristic;
    return characteristic;
}

int Core::onInterfacesAdded(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Core*>(userdata);
    const char* path = nullptr;
    Interfaces added;
    if (sd_bus_message_read_basic(m, 'o', &path) <= 0 || path == nullptr || !readInterfaces(m, added)) return 0;
    // After a restart, what is announced before the GetManagedObjects reply is dropped: the reply
    // contains it.
    if (!self->bluezPresent_) return 0;
    const std::string where = path;
    // Each announced interface replaces its old properties whole, and the object's other
    // interfaces stay. The values are moved out, so below only the keys of added are used and the
    // properties are read from the mirror.
    for (auto& [iface, props] : added) self->objects_[where][iface] = std::move(props);
    if (added.count(kAdapterIface) != 0) {
        self->stackChanging();
        self->updateState();
    }
    if (added.count(kDeviceIface) != 0) {
        const Properties* p = self->props(where, kDeviceIface);
        // A device announced without RSSI is kept in the mirror but not reported as seen.
        if (p != nullptr && property<std::int64_t>(*p, "RSSI") != nullptr) self->deviceSeen(where, true, false);
    }
    return 0;
}

int Core::onInterfacesRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Core*>(userdata);
    const char* path = nullptr;
    std::vector<std::string> removed;
    if (sd_bus_message_read_basic(m, 'o', &path) <= 0 || path == nullptr || !readStringArray(m, removed)) return 0;
    const std::string where = path;
    auto obj = self->objects_.find(where);
    if (obj == self->objects_.end()) return 0;
    bool adapterGone = false;
    for (const auto& iface : removed) {
        obj->second.erase(iface);
        if (iface == kAdapterIface) adapterGone = true;
        // A device object can vanish while its link is still marked connected, so the link is
        // ended here. obj is used again after this, so nothing called here may erase that entry.
        if (iface == kDeviceIface) {
            auto p = self->peripherals_.find(where);
            if (p != self->peripherals_.end() && p->second->connected) p->second->linkGone();
        }
    }
    // An object stays as long as one interface is left.
    if (obj->second.empty()) self->objects_.erase(obj);
    // Held back until the mirror has lost the adapter, so that updateState doesn't find it again.
    if (adapterGone) {
        self->stackChanging();
        self->updateState();
    }
    return 0;
}

int Core::onPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Core*>(userdata);
    const char* objectPath = sd_bus_message_get_path(m);
    const char* iface = nullptr;
    Properties changed;
    std::vector<std::string> invalidated;
    if (objectPath == nullptr || sd_bus_message_read_basic(m, 's', &iface) <= 0 || iface == nullptr ||
        !readProperties(m, changed))
        return 0;
    readStringArray(m, invalidated);  // optional in practice
    const std::string path = objectPath;
    auto obj = self->objects_.find(path);
    if (obj == self->objects_.end()) return 0;
    // Changes to an interface the mirror lacks are ignored: they would leave it with only part of
    // its properties.
    auto it = obj->second.find(iface);
    if (it == obj->second.end()) return 0;
    // The mirror is updated before anyone is told, so handlers that call props see the new values.
    // An invalidated property is erased and then reads as absent.
    for (const auto& [name, value] : changed) it->second[name] = value;
    for (const auto& name : invalidated) it->second.erase(name);
    const std::string which = iface;
    if (which == kAdapterIface) {
        // Any adapter losing power counts as a change of the stack, but the state is worked out
        // again only for the adapter in use.
        if (const bool* powered = property<bool>(changed, "Powered"); powered != nullptr && !*powered)
            self->stackChanging();
        if (path == self->adapter_) self->updateState();
    } else if (which == kDeviceIface) {
        self->deviceChanged(path, changed);
    } else if (which == kCharacteristicIface) {
        // bluetoothd signals every notification as a new Value, even an
        // unchanged one.
        if (const auto* value = property<std::vector<std::uint8_t>>(changed, "Value")) {
            // The value points into the local changed set, not the mirror, so it outlives whatever
            // a handler does to the tree.
            for (auto& [device, peripheral] : self->peripherals_)
                if (isUnder(path, device)) peripheral->characteristicNotified(path, *value);
        }
        // Only the release of the very channel the turn waits for passes it on; other
        // characteristics becoming free don't count.
        if (const bool* acquired = property<bool>(changed, "WriteAcquired");
            acquired != nullptr && !*acquired && path == self->turnAwaitsChannel_)
            self->passTurn();
    }
    return 0;
}

int Core::onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Core*>(userdata);
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0 || name == nullptr || newOwner == nullptr)
        return 0;
    if (std::strcmp(name, kBluez) != 0) return 0;
    // An empty new owner means that the name has been given up and nobody has taken it.
    if (newOwner[0] == '\0') {
        self->bluezGone();
    } else {
        // bluetoothd (re)started: its adapters follow in a moment.
        self->bluezPresent_ = false;
        self->bluezAbsent_ = false;
        // The old daemon's objects must go before the reload. With the present flag cleared too,
        // nothing enters the tree until loadObjects has its answer, which also leads out of the
        // resetting state.
        self->objects_.clear();
        self->stackChanging();
        self->setState(kStateResetting);
        self->loadObjects();
    }
    return 0;
}

}  // namespace quill::platform::linux_host
