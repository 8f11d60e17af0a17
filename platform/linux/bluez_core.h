#pragma once

// The shared core of the BlueZ backend: one bus connection, a mirror of
// BlueZ's object tree (GetManagedObjects, then InterfacesAdded,
// InterfacesRemoved and PropertiesChanged) that answers every query, and
// asynchronous calls to org.bluez. Every delegate event goes through one
// FIFO drained by an sd-event defer source, so events keep their order and
// are never delivered inside a request.
//
// Its members are defined by concern: bluez_core.cpp (lifetime, event queue,
// calls), bluez_mirror.cpp (the object tree), bluez_adapter.cpp (adapter
// state and scan), bluez_device.cpp (a device's link), bluez_gatt.cpp (GATT
// objects and the MTU).

#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/bus_reader.h"
#include "platform/linux/linux_platform.h"

namespace quill::platform::linux_host {

inline constexpr const char* kBluez = "org.bluez";
inline constexpr const char* kAdapterIface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceIface = "org.bluez.Device1";
inline constexpr const char* kServiceIface = "org.bluez.GattService1";
inline constexpr const char* kCharacteristicIface = "org.bluez.GattCharacteristic1";
inline constexpr const char* kObjectManagerIface = "org.freedesktop.DBus.ObjectManager";
inline constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";

// True when `path` lies below `parent` in the object tree.
bool isUnder(const std::string& path, const std::string& parent);
// The text to report for a D-Bus error.
std::string errorText(const sd_bus_error* e);

class BluezPeripheral;
class BluezService;
class BluezCharacteristic;

// Shared by the central and its peripherals; the peripherals hold it weakly,
// so they answer "absent" once the central is gone.
class Core final : public std::enable_shared_from_this<Core> {
public:
    Core(sd_bus* bus, SdEventLoop& loop, PrinterLock& lock, FinalRequests& finalRequests,
         CentralManagerDelegate& delegate)
        : bus_(bus != nullptr ? sd_bus_ref(bus) : nullptr),
          loop_(loop),
          lock_(lock),
          finalRequests_(finalRequests),
          delegate_(delegate) {}
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    void start(CentralManager& central);
    // Ends the core's work when its central goes: unanswered calls and
    // undelivered events are dropped, and with them the references their
    // callbacks hold to the core, which would otherwise keep it alive.
    void stop();

    int state() const { return state_; }
    void scan();
    void stopScan();
    void connect(const std::shared_ptr<BluezPeripheral>& peripheral);
    // Drops the link, or, after a delivered job with another run waiting
    // for the printer, leaves it up for that run.
    void cancel(const std::shared_ptr<BluezPeripheral>& peripheral, RunEnd end);
    // The job is proven at the printer: if another run waits for it, the
    // link is left up for that run and the turn passes to it now, once
    // bluetoothd has the write channel back. True if so.
    bool handOn(const std::shared_ptr<BluezPeripheral>& peripheral);
    // The rest of connect, once this run holds the printer's lock.
    void connectLocked(const std::shared_ptr<BluezPeripheral>& peripheral);
    // Goes on once bluetoothd has said whether the printer is `linked` now.
    void connectGivenLink(const std::shared_ptr<BluezPeripheral>& peripheral, bool linked);
    // A new link: made through the kernel where bluetoothd would page a
    // dual-mode printer, else by Connect.
    void connectAfresh(const std::shared_ptr<BluezPeripheral>& peripheral);
    // Whether bluetoothd reports the device at `path` linked now.
    bool linkedNow(const std::string& path) const;
    void sendConnect(const std::shared_ptr<BluezPeripheral>& peripheral);
    // Makes the LE link through the kernel where bluetoothd's Connect might
    // page the printer over BR/EDR instead (platform/linux/le_link.h).
    bool openLeLink(const std::shared_ptr<BluezPeripheral>& peripheral);
    void confirmLink(const std::shared_ptr<BluezPeripheral>& peripheral);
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
    // The stack has just changed (the run began, bluetoothd left or came,
    // an adapter came, went or was switched off): for a grace from now, a
    // missing bluetoothd, a missing adapter or one that is off counts as
    // resetting, not as unavailable, since it is most likely on its way.
    void stackChanging();
    bool stackStarting() const;
    void startDiscovery();
    void refreshScanLater();
    void deviceSeen(const std::string& path, bool advertising, bool renamed);
    void deviceChanged(const std::string& path, const Properties& changed);
    void deliverDiscovery(const std::shared_ptr<BluezPeripheral>& peripheral);
    // The link stays up for the next run: the turn passes to it once
    // bluetoothd reports the write channel free, at once without one.
    void leaveTurnWithLink(BluezPeripheral& peripheral);
    // Gives up the printer's turn after a handover, if it waits.
    void passTurn();

    sd_bus* bus_;
    SdEventLoop& loop_;
    PrinterLock& lock_;
    FinalRequests& finalRequests_;
    CentralManagerDelegate& delegate_;
    CentralManager* central_ = nullptr;

    std::deque<std::function<void()>> events_;
    EventSourcePtr defer_;
    std::list<BusSlotPtr> matches_;
    std::list<std::unique_ptr<PendingCall>> calls_;

    ObjectTree objects_;
    bool bluezPresent_ = false;  // its objects are mirrored
    bool bluezAbsent_ = false;   // nobody owns the name, or it does not answer
    bool starting_ = false;      // within the grace
    std::uint64_t graceRound_ = 0;  // only the latest change's timer ends it
    static constexpr double kStartingGraceSeconds = 5.0;
    std::string adapter_;
    int state_ = kStateUnknown;
    bool stateDelivered_ = false;
    bool scanning_ = false;
    // Counts scan starts and stops, so a refresh meant for an earlier scan
    // does nothing.
    std::uint64_t scanRound_ = 0;
    static constexpr double kScanRefreshSeconds = 3.0;

    // The characteristic whose write channel a handed-on turn waits for
    // bluetoothd to report free; empty when none waits.
    std::string turnAwaitsChannel_;
    bool turnPassing_ = false;

    std::map<std::string, std::shared_ptr<BluezPeripheral>> peripherals_;
    std::map<std::string, std::shared_ptr<BluezService>> services_;
    std::map<std::string, std::shared_ptr<BluezCharacteristic>> characteristics_;
};

}  // namespace quill::platform::linux_host
