// The central manager, peripherals, services and characteristics on BlueZ.
//
// A mirror of BlueZ's object tree (GetManagedObjects, then InterfacesAdded,
// InterfacesRemoved and PropertiesChanged) answers every query; requests are
// asynchronous calls. Every delegate event goes through one FIFO drained by
// an sd-event defer source, so events keep their order and are never
// delivered inside a request.

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <set>
#include <utility>

#include "platform/linux/bus_reader.h"
#include "platform/linux/linux_platform.h"

namespace quill::platform::linux_host {
namespace {

constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapterIface = "org.bluez.Adapter1";
constexpr const char* kDeviceIface = "org.bluez.Device1";
constexpr const char* kServiceIface = "org.bluez.GattService1";
constexpr const char* kCharacteristicIface = "org.bluez.GattCharacteristic1";
constexpr const char* kObjectManagerIface = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";

// The ATT value limit is 512 bytes, and bluetoothd 5.66 serving GATT drops
// or rejects writes above 510; staying at 510 works with both.
constexpr std::int64_t kMaxValueLength = 510;
// Without an MTU property (BlueZ before 5.62): the default ATT MTU minus 3.
constexpr std::int64_t kDefaultValueLength = 20;

// Writes without response that bluetoothd has queued but not yet proven
// sent are kept within this many bytes. Measured on BlueZ 5.66 over a
// virtual link: 2 KiB halved throughput against an unbounded queue, 8 KiB
// kept most of it; and at a slow printer's 5 kB/s 8 KiB drains in under 2 s.
constexpr std::uint64_t kUnprovenWindow = 8192;
// WriteValue calls awaiting their reply, well below the system bus's limit
// of 128 pending replies per connection.
constexpr int kMaxOutstandingCommands = 16;
// BlueZ drops a link 2 s after Disconnect; a link found up at connect time
// is adopted only once it has outlived that.
constexpr double kAdoptDelay = 2.5;
// Pause before a barrier that failed locally is tried again.
constexpr double kBarrierRetryDelay = 0.1;

bool isUnder(const std::string& path, const std::string& parent) {
    return path.size() > parent.size() + 1 && path.compare(0, parent.size(), parent) == 0 &&
           path[parent.size()] == '/';
}

// The alias BlueZ makes up from the address when a device has no name.
bool isAddressAlias(const std::string& alias, const std::string* address) {
    if (address == nullptr) return false;
    std::string dashed = *address;
    std::replace(dashed.begin(), dashed.end(), ':', '-');
    return alias == dashed || alias == *address;
}

// An error reply to a read that was answered by the remote device: its ATT
// error travelled over the link after the writes queued before it. Errors
// that bluetoothd makes up itself (not connected, in progress, link gone)
// prove nothing.
bool isRemoteAttError(const sd_bus_error* e) {
    if (e == nullptr || e->name == nullptr) return false;
    const std::string name = e->name;
    const std::string text = e->message != nullptr ? e->message : "";
    if (name == "org.bluez.Error.NotPermitted" || name == "org.bluez.Error.NotAuthorized" ||
        name == "org.bluez.Error.NotSupported")
        return true;
    if (name == "org.bluez.Error.InvalidArguments") return text == "Invalid offset" || text == "Invalid Length";
    if (name == "org.bluez.Error.Failed") return text.rfind("Operation failed with ATT error", 0) == 0;
    return false;
}

std::string errorText(const sd_bus_error* e) {
    if (e != nullptr && e->message != nullptr && e->message[0] != '\0') return e->message;
    if (e != nullptr && e->name != nullptr) return e->name;
    return "unknown error";
}

class Core;

class BluezCharacteristic final : public Characteristic {
public:
    BluezCharacteristic(std::string path, Uuid uuid, std::uint32_t properties)
        : path_(std::move(path)), uuid_(uuid), properties_(properties) {}
    Uuid uuid() const override { return uuid_; }
    std::uint32_t properties() const override { return properties_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    Uuid uuid_;
    std::uint32_t properties_;
};

class BluezService final : public Service {
public:
    BluezService(std::string path, Uuid uuid) : path_(std::move(path)), uuid_(uuid) {}
    Uuid uuid() const override { return uuid_; }
    std::optional<std::vector<std::shared_ptr<Characteristic>>> characteristics() const override {
        return characteristics_;
    }
    const std::string& path() const { return path_; }
    void setCharacteristics(std::vector<std::shared_ptr<Characteristic>> list) { characteristics_ = std::move(list); }

private:
    std::string path_;
    Uuid uuid_;
    std::optional<std::vector<std::shared_ptr<Characteristic>>> characteristics_;
};

class BluezPeripheral final : public Peripheral, public std::enable_shared_from_this<BluezPeripheral> {
public:
    BluezPeripheral(std::weak_ptr<Core> core, std::string path) : core_(std::move(core)), path_(std::move(path)) {}

    std::optional<std::string> name() const override;
    void setDelegate(PeripheralDelegate* delegate) override { delegate_ = delegate; }
    void discoverServices() override;
    std::optional<std::vector<std::shared_ptr<Service>>> services() const override { return services_; }
    void discoverCharacteristics(const std::shared_ptr<Service>& service) override;
    std::int64_t maximumWriteValueLength(WriteType type) const override;
    void writeValue(std::vector<std::uint8_t> value, const std::shared_ptr<Characteristic>& characteristic,
                    WriteType type) override;
    bool canSendWriteWithoutResponse() const override;
    bool writesWithoutResponseInFlight() const override;

    const std::string& path() const { return path_; }

    // Link bookkeeping, driven by the central.
    bool connecting = false;
    bool adoptPending = false;  // linked already; waiting to see if it stays
    bool borrowedLink = false;  // another client's link, used as it was
    bool connected = false;  // the connect event has been delivered
    bool servicesRequested = false;
    bool discovered = false;  // reported during the present scan

    void deliverServices();
    void linkGone();

private:
    friend class Core;
    bool windowOpen() const;
    void issueBarrier();
    void barrierAnswered(const sd_bus_error* error);
    void commandAnswered(const sd_bus_error* error);
    void maybeReady();
    // Posts a delegate event for this peripheral.
    void deliver(std::function<void(BluezPeripheral&)> event);

    std::weak_ptr<Core> core_;
    std::string path_;
    PeripheralDelegate* delegate_ = nullptr;
    std::optional<std::vector<std::shared_ptr<Service>>> services_;

    // Writes without response: bytes handed to bluetoothd, bytes proven sent
    // by a round trip behind them, WriteValue calls awaiting their reply.
    std::uint64_t sentBytes_ = 0;
    std::uint64_t provenBytes_ = 0;
    int outstandingCommands_ = 0;
    bool barrierInFlight_ = false;
    bool barrierRetryPending_ = false;
    std::uint64_t barrierCover_ = 0;
    bool commandFailed_ = false;
    std::string commandPath_;
    std::shared_ptr<Characteristic> commandCharacteristic_;
    mutable bool toldNotReady_ = false;
    mutable bool toldInFlight_ = false;
};

// Shared by the central and its peripherals; the peripherals hold it weakly,
// so they answer "absent" once the central is gone.
class Core final : public std::enable_shared_from_this<Core> {
public:
    Core(sd_bus* bus, SdEventLoop& loop, CentralManagerDelegate& delegate)
        : bus_(bus != nullptr ? sd_bus_ref(bus) : nullptr), loop_(loop), delegate_(delegate) {}
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    void start(CentralManager& central);

    int state() const { return state_; }
    void scan();
    void stopScan();
    void connect(const std::shared_ptr<BluezPeripheral>& peripheral);
    void cancel(const std::shared_ptr<BluezPeripheral>& peripheral);
    void sendConnect(const std::shared_ptr<BluezPeripheral>& peripheral);
    // Reads the device's ATT MTU from BlueZ into the mirror, then runs `then`.
    void refreshMtu(const std::string& device, std::function<void()> then);

    using ReplyHandler = std::function<void(sd_bus_message* reply, const sd_bus_error* error)>;

    // Delegate events wait in this queue until the loop drains it.
    void post(std::function<void()> event);
    void failLater(ReplyHandler handler, std::string name, std::string text);

    // An asynchronous method call to org.bluez. `append` adds the arguments.
    void call(const std::string& path, const char* iface, const char* member,
              const std::function<int(sd_bus_message*)>& append, ReplyHandler onReply);

    const Properties* props(const std::string& path, const char* iface) const;
    std::vector<std::string> childrenWith(const std::string& parent, const char* iface) const;
    std::shared_ptr<BluezService> serviceFor(const std::string& path);
    std::shared_ptr<BluezCharacteristic> characteristicFor(const std::string& path);
    std::shared_ptr<BluezPeripheral> peripheralFor(const std::string& path);

    SdEventLoop& loop() { return loop_; }
    CentralManager& central() { return *central_; }
    CentralManagerDelegate& delegate() { return delegate_; }

private:
    struct PendingCall {
        std::weak_ptr<Core> core;
        BusSlotPtr slot;
        ReplyHandler onReply;
    };

    static int onDefer(sd_event_source*, void* userdata);
    static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*);
    static int onInterfacesAdded(sd_bus_message* m, void* userdata, sd_bus_error*);
    static int onInterfacesRemoved(sd_bus_message* m, void* userdata, sd_bus_error*);
    static int onPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*);
    static int onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*);
    static int onMatchInstalled(sd_bus_message*, void*, sd_bus_error*) { return 0; }

    void loadObjects();
    void setState(int state);
    void updateState();
    void bluezGone();
    void deviceSeen(const std::string& path, bool advertising, bool renamed);
    void deviceChanged(const std::string& path, const Properties& changed);
    void deliverDiscovery(const std::shared_ptr<BluezPeripheral>& peripheral);

    sd_bus* bus_;
    SdEventLoop& loop_;
    CentralManagerDelegate& delegate_;
    CentralManager* central_ = nullptr;

    std::deque<std::function<void()>> events_;
    EventSourcePtr defer_;
    std::list<BusSlotPtr> matches_;
    std::list<std::unique_ptr<PendingCall>> calls_;

    ObjectTree objects_;
    bool bluezPresent_ = false;
    std::set<std::string> lateAdapters_;  // appeared during the run
    std::string adapter_;
    int state_ = kStateUnknown;
    bool stateDelivered_ = false;
    bool scanning_ = false;

    std::map<std::string, std::shared_ptr<BluezPeripheral>> peripherals_;
    std::map<std::string, std::shared_ptr<BluezService>> services_;
    std::map<std::string, std::shared_ptr<BluezCharacteristic>> characteristics_;
};

class BluezCentral final : public CentralManager {
public:
    BluezCentral(sd_bus* bus, SdEventLoop& loop, CentralManagerDelegate& delegate)
        : core_(std::make_shared<Core>(bus, loop, delegate)) {
        core_->start(*this);
    }
    int state() const override { return core_->state(); }
    void scanForPeripherals() override { core_->scan(); }
    void stopScan() override { core_->stopScan(); }
    void connectPeripheral(const std::shared_ptr<Peripheral>& peripheral) override {
        if (auto p = std::dynamic_pointer_cast<BluezPeripheral>(peripheral)) core_->connect(p);
    }
    void cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) override {
        if (auto p = std::dynamic_pointer_cast<BluezPeripheral>(peripheral)) core_->cancel(p);
    }

private:
    std::shared_ptr<Core> core_;
};

// ---------------------------------------------------------------- Core

Core::~Core() {
    calls_.clear();
    matches_.clear();
    defer_.reset();
    if (bus_ != nullptr) sd_bus_unref(bus_);
}

void Core::start(CentralManager& central) {
    central_ = &central;
    sd_event_source* source = nullptr;
    if (sd_event_add_defer(loop_.event(), &source, onDefer, this) >= 0) {
        defer_.reset(source);
        sd_event_source_set_enabled(source, SD_EVENT_OFF);
    }
    if (bus_ == nullptr) {
        setState(kStateUnsupported);
        return;
    }
    auto addMatch = [this](const char* rule, sd_bus_message_handler_t handler) {
        sd_bus_slot* slot = nullptr;
        if (sd_bus_add_match_async(bus_, &slot, rule, handler, onMatchInstalled, this) >= 0) matches_.emplace_back(slot);
    };
    addMatch("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
             "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'",
             onNameOwnerChanged);
    addMatch("type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
             "member='InterfacesAdded'",
             onInterfacesAdded);
    addMatch("type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
             "member='InterfacesRemoved'",
             onInterfacesRemoved);
    addMatch("type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
             "member='PropertiesChanged'",
             onPropertiesChanged);
    loadObjects();
}

void Core::post(std::function<void()> event) {
    events_.push_back(std::move(event));
    if (defer_) sd_event_source_set_enabled(defer_.get(), SD_EVENT_ONESHOT);
}

int Core::onDefer(sd_event_source*, void* userdata) {
    auto* self = static_cast<Core*>(userdata);
    // Keep the core alive across delegate calls that might drop the central.
    auto keep = self->shared_from_this();
    auto batch = std::move(self->events_);
    self->events_.clear();
    for (auto& event : batch) event();
    return 0;
}

void Core::failLater(ReplyHandler handler, std::string name, std::string text) {
    if (!handler) return;
    post([handler = std::move(handler), name = std::move(name), text = std::move(text)] {
        sd_bus_error e{name.c_str(), text.c_str(), 0};
        handler(nullptr, &e);
    });
}

void Core::call(const std::string& path, const char* iface, const char* member,
                const std::function<int(sd_bus_message*)>& append, ReplyHandler handler) {
    sd_bus_message* raw = nullptr;
    if (bus_ == nullptr || sd_bus_message_new_method_call(bus_, &raw, kBluez, path.c_str(), iface, member) < 0) {
        failLater(std::move(handler), SD_BUS_ERROR_DISCONNECTED, "Not connected to the system bus");
        return;
    }
    BusMessagePtr m(raw);
    if (append && append(m.get()) < 0) {
        failLater(std::move(handler), SD_BUS_ERROR_INVALID_ARGS, "Could not build the request");
        return;
    }
    if (!handler) {
        sd_bus_message_set_expect_reply(m.get(), 0);
        sd_bus_send(bus_, m.get(), nullptr);
        return;
    }
    auto pending = std::make_unique<PendingCall>();
    pending->core = weak_from_this();
    pending->onReply = std::move(handler);
    sd_bus_slot* slot = nullptr;
    if (sd_bus_call_async(bus_, &slot, m.get(), onReply, pending.get(), 0) < 0) {
        failLater(std::move(pending->onReply), SD_BUS_ERROR_DISCONNECTED, "The request could not be sent");
        return;
    }
    pending->slot.reset(slot);
    calls_.push_back(std::move(pending));
}

int Core::onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* pending = static_cast<PendingCall*>(userdata);
    auto self = pending->core.lock();
    if (!self) return 0;
    auto handler = std::move(pending->onReply);
    // Drop the call's slot; sd-bus holds it for the length of this callback.
    self->calls_.remove_if([pending](const std::unique_ptr<PendingCall>& c) { return c.get() == pending; });
    const sd_bus_error* error = sd_bus_message_is_method_error(m, nullptr) ? sd_bus_message_get_error(m) : nullptr;
    if (handler) handler(m, error);
    return 0;
}

void Core::loadObjects() {
    call("/", kObjectManagerIface, "GetManagedObjects", nullptr,
         [this](sd_bus_message* reply, const sd_bus_error* error) {
             if (error != nullptr) {
                 const std::string name = error->name != nullptr ? error->name : "";
                 if (name == SD_BUS_ERROR_ACCESS_DENIED) {
                     setState(kStateUnauthorized);
                 } else if (name == SD_BUS_ERROR_UNKNOWN_METHOD || name == SD_BUS_ERROR_UNKNOWN_OBJECT ||
                            name == SD_BUS_ERROR_UNKNOWN_INTERFACE) {
                     // bluetoothd is up but not serving its objects yet.
                     bluezPresent_ = true;
                     setState(kStateUnknown);
                 } else {
                     // Absent and not activatable, or the bus went away.
                     setState(kStateUnsupported);
                 }
                 return;
             }
             ObjectTree tree;
             if (reply == nullptr || !readObjectTree(reply, tree)) tree.clear();  // unreadable: nothing known
             bluezPresent_ = true;
             objects_ = std::move(tree);
             updateState();
         });
}

void Core::setState(int state) {
    if (stateDelivered_ && state == state_) return;
    state_ = state;
    stateDelivered_ = true;
    post([this] { delegate_.centralManagerDidUpdateState(*central_); });
}

void Core::updateState() {
    if (!bluezPresent_) return;
    std::string first;
    for (const auto& [path, ifaces] : objects_) {
        if (ifaces.count(kAdapterIface) != 0) {
            first = path;
            break;
        }
    }
    if (first != adapter_) {
        adapter_ = first;
        scanning_ = false;
    }
    if (first.empty()) {
        setState(kStateUnsupported);
        return;
    }
    const Properties& p = objects_[first][kAdapterIface];
    const bool* powered = property<bool>(p, "Powered");
    const std::string* powerState = property<std::string>(p, "PowerState");
    if (powered != nullptr && *powered) {
        setState(kStatePoweredOn);
    } else if ((powerState != nullptr && *powerState == "off-enabling") || lateAdapters_.count(first) != 0) {
        // Being switched on, or just plugged in and not yet switched on.
        setState(kStateUnknown);
    } else {
        setState(kStatePoweredOff);
    }
}

void Core::bluezGone() {
    bluezPresent_ = false;
    objects_.clear();
    adapter_.clear();
    scanning_ = false;
    for (auto& [path, p] : peripherals_) {
        if (p->connected || p->connecting) p->linkGone();
    }
    setState(kStateResetting);
}

const Properties* Core::props(const std::string& path, const char* iface) const {
    auto obj = objects_.find(path);
    if (obj == objects_.end()) return nullptr;
    auto it = obj->second.find(iface);
    return it == obj->second.end() ? nullptr : &it->second;
}

std::vector<std::string> Core::childrenWith(const std::string& parent, const char* iface) const {
    std::vector<std::string> out;
    for (auto it = objects_.lower_bound(parent); it != objects_.end(); ++it) {
        if (it->first.compare(0, parent.size(), parent) != 0) break;
        if (isUnder(it->first, parent) && it->second.count(iface) != 0) out.push_back(it->first);
    }
    return out;
}

std::shared_ptr<BluezPeripheral> Core::peripheralFor(const std::string& path) {
    auto& p = peripherals_[path];
    if (!p) p = std::make_shared<BluezPeripheral>(weak_from_this(), path);
    return p;
}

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

std::shared_ptr<BluezCharacteristic> Core::characteristicFor(const std::string& path) {
    auto it = characteristics_.find(path);
    if (it != characteristics_.end()) return it->second;
    const Properties* p = props(path, kCharacteristicIface);
    const std::string* text = p != nullptr ? property<std::string>(*p, "UUID") : nullptr;
    auto uuid = text != nullptr ? Uuid::fromString(*text) : std::nullopt;
    if (!uuid) return nullptr;
    std::uint32_t bits = 0;
    if (const auto* flags = property<std::vector<std::string>>(*p, "Flags")) {
        for (const auto& flag : *flags) {
            if (flag == "write") bits |= kPropertyWrite;
            if (flag == "write-without-response") bits |= kPropertyWriteWithoutResponse;
        }
    }
    auto characteristic = std::make_shared<BluezCharacteristic>(path, *uuid, bits);
    characteristics_[path] = characteristic;
    return characteristic;
}

void Core::scan() {
    if (adapter_.empty()) return;
    for (auto& [path, p] : peripherals_) p->discovered = false;
    scanning_ = true;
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
    // Devices already seen advertising in a discovery another client runs:
    // BlueZ clears RSSI when discovery stops, so RSSI means "advertising now".
    for (const auto& path : childrenWith(adapter_, kDeviceIface)) {
        const Properties* p = props(path, kDeviceIface);
        if (p != nullptr && property<std::int64_t>(*p, "RSSI") != nullptr) deviceSeen(path, true, false);
    }
}

void Core::stopScan() {
    if (!scanning_) return;
    scanning_ = false;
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
        }
        delegate_.centralManagerDidDiscoverPeripheral(*central_, peripheral, data, rssi);
    });
}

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

int Core::onInterfacesAdded(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Core*>(userdata);
    const char* path = nullptr;
    Interfaces added;
    if (sd_bus_message_read_basic(m, 'o', &path) <= 0 || path == nullptr || !readInterfaces(m, added)) return 0;
    if (!self->bluezPresent_) return 0;
    const std::string where = path;
    for (auto& [iface, props] : added) {
        if (iface == kAdapterIface) self->lateAdapters_.insert(where);
        self->objects_[where][iface] = std::move(props);
    }
    if (added.count(kAdapterIface) != 0) self->updateState();
    if (added.count(kDeviceIface) != 0) {
        const Properties* p = self->props(where, kDeviceIface);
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
        if (iface == kDeviceIface) {
            auto p = self->peripherals_.find(where);
            if (p != self->peripherals_.end() && p->second->connected) p->second->linkGone();
        }
    }
    if (obj->second.empty()) self->objects_.erase(obj);
    if (adapterGone) self->updateState();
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
    auto it = obj->second.find(iface);
    if (it == obj->second.end()) return 0;
    for (const auto& [name, value] : changed) it->second[name] = value;
    for (const auto& name : invalidated) it->second.erase(name);
    const std::string which = iface;
    if (which == kAdapterIface) {
        if (const bool* powered = property<bool>(changed, "Powered"); powered != nullptr && *powered)
            self->lateAdapters_.erase(path);
        if (path == self->adapter_) self->updateState();
    } else if (which == kDeviceIface) {
        self->deviceChanged(path, changed);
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
    if (newOwner[0] == '\0') {
        self->bluezGone();
    } else {
        // bluetoothd (re)started: undecided until its objects are read.
        self->bluezPresent_ = false;
        self->objects_.clear();
        self->setState(kStateUnknown);
        self->loadObjects();
    }
    return 0;
}

// ---------------------------------------------------------------- Peripheral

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
    barrierInFlight_ = false;
    outstandingCommands_ = 0;
    // Bytes not proven by now went with the link: they stay unproven, so a
    // settle that runs before the disconnection event cannot call them sent.
    if (!core || !wasConnected) return;
    auto self = shared_from_this();
    core->post([core, self] {
        core->delegate().centralManagerDidDisconnectPeripheral(core->central(), self, Error{"Connection lost"});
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

void BluezPeripheral::writeValue(std::vector<std::uint8_t> value, const std::shared_ptr<Characteristic>& characteristic,
                                 WriteType type) {
    auto core = core_.lock();
    auto target = std::dynamic_pointer_cast<BluezCharacteristic>(characteristic);
    auto self = shared_from_this();
    if (!core || !target) {
        if (type == WriteType::WithResponse && core) {
            core->post([self, characteristic] {
                if (self->delegate_ != nullptr)
                    self->delegate_->peripheralDidWriteValueForCharacteristic(self, characteristic,
                                                                             Error{"Unknown characteristic"});
            });
        }
        return;
    }
    const std::size_t size = value.size();
    const char* mode = type == WriteType::WithResponse ? "request" : "command";
    auto append = [&value, mode](sd_bus_message* m) {
        int r = sd_bus_message_append_array(m, 'y', value.data(), value.size());
        if (r < 0) return r;
        return sd_bus_message_append(m, "a{sv}", 1, "type", "s", mode);
    };
    std::weak_ptr<BluezPeripheral> weak = self;
    if (type == WriteType::WithResponse) {
        core->call(target->path(), kCharacteristicIface, "WriteValue", append,
                   [core, weak, characteristic](sd_bus_message*, const sd_bus_error* error) {
                       MaybeError e;
                       if (error != nullptr) e = Error{errorText(error)};
                       core->post([weak, characteristic, e] {
                           auto p = weak.lock();
                           if (p && p->delegate_ != nullptr)
                               p->delegate_->peripheralDidWriteValueForCharacteristic(p, characteristic, e);
                       });
                   });
        return;
    }
    sentBytes_ += size;
    ++outstandingCommands_;
    commandPath_ = target->path();
    commandCharacteristic_ = characteristic;
    core->call(target->path(), kCharacteristicIface, "WriteValue", append,
               [weak](sd_bus_message*, const sd_bus_error* error) {
                   if (auto p = weak.lock()) p->commandAnswered(error);
               });
    issueBarrier();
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

void BluezPeripheral::commandAnswered(const sd_bus_error* error) {
    if (outstandingCommands_ > 0) --outstandingCommands_;
    if (error != nullptr && connected && !commandFailed_) {
        // bluetoothd did not queue these bytes: the job cannot be whole.
        commandFailed_ = true;
        deliver([c = commandCharacteristic_, e = Error{errorText(error)}](BluezPeripheral& p) {
            p.delegate_->peripheralDidWriteValueForCharacteristic(p.shared_from_this(), c, e);
        });
        return;
    }
    maybeReady();
}

// A read of the written characteristic is an ATT request; bluetoothd sends
// every queued write command before its next request, so its answer (data or
// an ATT error from the device) proves that what was queued before it left.
void BluezPeripheral::issueBarrier() {
    auto core = core_.lock();
    if (!core || barrierInFlight_ || barrierRetryPending_ || commandFailed_ || sentBytes_ <= provenBytes_ ||
        commandPath_.empty())
        return;
    barrierInFlight_ = true;
    barrierCover_ = sentBytes_;
    std::weak_ptr<BluezPeripheral> weak = shared_from_this();
    core->call(commandPath_, kCharacteristicIface, "ReadValue",
               [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 0); },
               [weak](sd_bus_message*, const sd_bus_error* error) {
                   if (auto p = weak.lock()) p->barrierAnswered(error);
               });
}

void BluezPeripheral::barrierAnswered(const sd_bus_error* error) {
    if (!barrierInFlight_) return;  // the link went meanwhile
    barrierInFlight_ = false;
    if (error == nullptr || isRemoteAttError(error)) {
        provenBytes_ = std::max(provenBytes_, barrierCover_);
        if (auto core = core_.lock()) core->refreshMtu(path_, nullptr);
        issueBarrier();
        maybeReady();
        return;
    }
    // Refused locally: nothing proven. Try again shortly unless the link is
    // gone (the disconnection event reports that).
    auto core = core_.lock();
    if (!core || !connected) return;
    barrierRetryPending_ = true;
    std::weak_ptr<BluezPeripheral> weak = shared_from_this();
    core->loop().after(kBarrierRetryDelay, [weak] {
        if (auto p = weak.lock()) {
            p->barrierRetryPending_ = false;
            p->issueBarrier();
        }
    });
}

bool BluezPeripheral::windowOpen() const {
    if (outstandingCommands_ >= kMaxOutstandingCommands) return false;
    const std::uint64_t unproven = sentBytes_ - provenBytes_;
    if (unproven == 0) return true;
    const auto chunk = static_cast<std::uint64_t>(std::max<std::int64_t>(maximumWriteValueLength(WriteType::WithoutResponse), 20));
    return unproven + chunk <= kUnprovenWindow;
}

bool BluezPeripheral::canSendWriteWithoutResponse() const {
    auto core = core_.lock();
    const bool open = core && connected && !commandFailed_ && windowOpen();
    if (!open) toldNotReady_ = true;
    return open;
}

bool BluezPeripheral::writesWithoutResponseInFlight() const {
    auto core = core_.lock();
    if (!core) return false;
    const bool inFlight = sentBytes_ > provenBytes_ || outstandingCommands_ > 0;
    if (inFlight) toldInFlight_ = true;
    return inFlight;
}

void BluezPeripheral::maybeReady() {
    if (!connected || commandFailed_) return;
    const bool drained = sentBytes_ == provenBytes_ && outstandingCommands_ == 0;
    if ((toldNotReady_ && windowOpen()) || (toldInFlight_ && drained)) {
        toldNotReady_ = false;
        if (drained) toldInFlight_ = false;
        deliver([](BluezPeripheral& p) { p.delegate_->peripheralIsReadyToSendWriteWithoutResponse(p.shared_from_this()); });
    }
}

}  // namespace

std::unique_ptr<CentralManager> makeBluezCentral(sd_bus* bus, SdEventLoop& loop, CentralManagerDelegate& delegate) {
    return std::make_unique<BluezCentral>(bus, loop, delegate);
}

}  // namespace quill::platform::linux_host
