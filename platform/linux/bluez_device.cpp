// A device's link: the printer's lock, connect, adopt a link that is up
// already, cancel, and the disconnection.

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/linux/bluez_core.h"
#include "platform/linux/bluez_device.h"

namespace quill::platform::linux_host {
namespace {

// BlueZ drops a link 2 s after Disconnect; a link found up at connect time
// is adopted only once it has outlived that.
constexpr double kAdoptDelay = 2.5;
// A link the run before noted it asked to drop is waited for longer: on a
// loaded host bluetoothd took more than the 2.5 s, and adopting the dying
// link lost the job with it.
constexpr double kDroppingDelay = 8.0;
// A run that cannot note its drop waits as long for the link to go.
constexpr double kUnnotedDropSeconds = kDroppingDelay;
// After a kernel-made link's request has ended, bluetoothd reports the link
// within milliseconds; a link it has not reported by then never came up.
constexpr double kLeLinkReportDelay = 2.0;
// How soon Connect is asked again while bluetoothd is connecting already.
constexpr double kConnectAgainDelay = 0.25;
// A link request that has neither come up nor failed by then is made afresh.
// The controller may end the attempt with "Connection Failed to be
// Established" (0x3e: the printer never answered the connection request),
// and Debian 12's kernel (6.1) then leaves it pending, telling neither the
// socket nor bluetoothd, until the socket is closed. An advertising printer
// links within a second or two (two of its advertising intervals).
constexpr double kLeLinkAttemptSeconds = 5.0;
// How long a handed-on turn waits for bluetoothd to report the write channel
// free, as a run's exit waits for it (platform/linux/linux_platform.cpp).
constexpr double kChannelReleaseSeconds = 1.0;

// Connect refused because bluetoothd has a connection to the device under
// way already, its own or another program's (5.87 refused so the Connect of
// the run after a killed one, once that run's link had gone). It ends with
// the link up or gone; until the run's deadline, Connect is asked again.
bool connectUnderWay(const sd_bus_error* error) {
    if (error == nullptr || error->name == nullptr) return false;
    const std::string_view name = error->name;
    if (name == "org.bluez.Error.InProgress") return true;
    return name == "org.bluez.Error.Failed" && error->message != nullptr &&
           std::string_view(error->message) == std::strerror(EALREADY);
}

}  // namespace

// Another run to the same printer may hold it: bluetoothd would let both
// write into one link, interleave their jobs and end one with the other's
// Disconnect. Runs take turns by the printer's lock, waited for on the loop
// within the run's deadline.
void Core::connect(const std::shared_ptr<BluezPeripheral>& peripheral) {
    const Properties* p = props(peripheral->path(), kDeviceIface);
    const std::string* address = p != nullptr ? property<std::string>(*p, "Address") : nullptr;
    peripheral->connecting = true;
    peripheral->lockPending = true;
    peripheral->adoptPending = false;
    peripheral->borrowedLink = false;
    peripheral->handedOn = false;
    std::weak_ptr<Core> weakCore = weak_from_this();
    std::weak_ptr<BluezPeripheral> weak = peripheral;
    const std::string where = address != nullptr ? *address : std::string();
    lock_.acquire(where, [weakCore, weak](const std::optional<std::string>& error) {
        auto core = weakCore.lock();
        auto target = weak.lock();
        if (!core || !target || !target->connecting || !target->lockPending) return;
        target->lockPending = false;
        if (!error) {
            core->connectLocked(target);
            return;
        }
        // Going on without the lock would bring back the mixed jobs it is
        // there to prevent; the line names the lock file and the reason.
        target->connecting = false;
        core->post([core, target, e = Error{*error}] {
            core->delegate().centralManagerDidFailToConnectPeripheral(core->central(), target, e);
        });
    });
}

// The turn has come. Whether the printer is linked now (the run before may
// have handed its link on, or been killed with it up) is asked of bluetoothd
// rather than read from the mirror: the signals of a link made a moment ago
// may still wait unread on a busy host, and the answer comes after them.
void Core::connectLocked(const std::shared_ptr<BluezPeripheral>& peripheral) {
    peripheral->adoptPending = true;  // the link's state is being asked for
    std::weak_ptr<BluezPeripheral> weak = peripheral;
    call(peripheral->path(), kPropertiesIface, "Get",
         [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", kDeviceIface, "Connected"); },
         [this, weak](sd_bus_message* reply, const sd_bus_error* error) {
             auto target = weak.lock();
             if (!target || !target->connecting || !target->adoptPending) return;
             target->adoptPending = false;
             int linked = 0;
             if (error == nullptr && reply != nullptr && sd_bus_message_enter_container(reply, 'v', "b") > 0)
                 sd_bus_message_read_basic(reply, 'b', &linked);
             connectGivenLink(target, linked != 0);
         });
}

void Core::connectGivenLink(const std::shared_ptr<BluezPeripheral>& peripheral, bool linked) {
    if (!linked) {
        lock_.note(LinkNote::None);  // whatever a run left is gone
        connectAfresh(peripheral);
        return;
    }
    const LinkNote left = lock_.leftNote();
    if (left == LinkNote::Handed) {
        // The run before delivered its job and left its link for this one:
        // written into as it is, with the services bluetoothd resolved.
        peripheral->connecting = false;
        peripheral->connected = true;
        lock_.note(LinkNote::Linked);
        post([this, peripheral] { delegate_.centralManagerDidConnectPeripheral(*central_, peripheral); });
        return;
    }
    peripheral->adoptPending = true;
    if (left == LinkNote::Linked) {
        // A run killed before it could drop its link: the printer may be in
        // the middle of that run's job. The link goes, and this job starts
        // on a new one (deviceChanged connects once it is down).
        call(peripheral->path(), kDeviceIface, "Disconnect", nullptr, [](sd_bus_message*, const sd_bus_error*) {});
        return;
    }
    // Linked already. That may be the link of a run that just ended: BlueZ
    // keeps it up for 2 s after Disconnect, and adopting it would lose it
    // mid-transfer. Give it that long to go; if it stays, it is another
    // client's connection, used as it is and left up.
    std::weak_ptr<Core> weakCore = weak_from_this();
    std::weak_ptr<BluezPeripheral> weak = peripheral;
    loop_.after(left == LinkNote::Dropping ? kDroppingDelay : kAdoptDelay, [weakCore, weak] {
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

bool Core::linkedNow(const std::string& path) const {
    const Properties* p = props(path, kDeviceIface);
    const bool* linked = p != nullptr ? property<bool>(*p, "Connected") : nullptr;
    return linked != nullptr && *linked;
}

void Core::connectAfresh(const std::shared_ptr<BluezPeripheral>& peripheral) {
    if (!openLeLink(peripheral)) sendConnect(peripheral);
}

void Core::sendConnect(const std::shared_ptr<BluezPeripheral>& peripheral) {
    std::weak_ptr<BluezPeripheral> weak = peripheral;
    call(peripheral->path(), kDeviceIface, "Connect", nullptr,
         [this, weak](sd_bus_message*, const sd_bus_error* error) {
             auto target = weak.lock();
             if (!target || !target->connecting) return;
             if (error == nullptr) {
                 confirmLink(target);
                 return;
             }
             if (connectUnderWay(error)) {
                 // Asked again until answered; a link that comes up meanwhile
                 // is taken as it is reported (deviceChanged).
                 loop_.after(kConnectAgainDelay, [weakCore = weak_from_this(), weak] {
                     auto core = weakCore.lock();
                     auto again = weak.lock();
                     if (core && again && again->connecting && !again->connected) core->sendConnect(again);
                 });
                 return;
             }
             target->connecting = false;
             Error e{errorText(error)};
             post([this, target, e] { delegate_.centralManagerDidFailToConnectPeripheral(*central_, target, e); });
         });
}

bool Core::openLeLink(const std::shared_ptr<BluezPeripheral>& peripheral) {
    const Properties* device = props(peripheral->path(), kDeviceIface);
    const Properties* adapter = props(adapter_, kAdapterIface);
    if (device == nullptr || adapter == nullptr) return false;
    const std::string* addressType = property<std::string>(*device, "AddressType");
    const auto* flags = property<std::vector<std::uint8_t>>(*device, "AdvertisingFlags");
    const auto index = adapterIndex(adapter_);
    const std::optional<bool> adapterBrEdr = index ? controllerHasBrEdr(*index) : std::nullopt;
    if (!bluezMayPage(addressType, flags, adapterBrEdr)) return false;
    const std::string* remoteText = property<std::string>(*device, "Address");
    const std::string* localText = property<std::string>(*adapter, "Address");
    const auto remote = remoteText != nullptr ? parseLeAddress(*remoteText, addressType) : std::nullopt;
    const auto local =
        localText != nullptr ? parseLeAddress(*localText, property<std::string>(*adapter, "AddressType")) : std::nullopt;
    if (!remote || !local) return false;

    std::weak_ptr<Core> weakCore = weak_from_this();
    std::weak_ptr<BluezPeripheral> weak = peripheral;
    auto request = std::make_unique<LeLinkRequest>(loop_.event(), *local, *remote, [weakCore, weak](int error) {
        auto core = weakCore.lock();
        auto target = weak.lock();
        if (!core || !target) return;
        target->leLinkRequest.reset();
        if (!target->connecting || target->connected) return;
        // The link is bluetoothd's now: its Connected decides (deviceChanged).
        core->loop_.after(kLeLinkReportDelay, [weakCore, weak, error] {
            auto c = weakCore.lock();
            auto t = weak.lock();
            if (!c || !t || !t->connecting || t->connected || t->lockPending || t->adoptPending) return;
            t->connecting = false;
            // A refusal is what the printer answers on a link that came up.
            Error e{error != 0 && error != ECONNREFUSED ? std::strerror(error) : "Connection not established"};
            c->post([c, t, e] { c->delegate().centralManagerDidFailToConnectPeripheral(c->central(), t, e); });
        });
    });
    // No LE sockets here (a kernel without Bluetooth, a sandbox): bluetoothd connects.
    if (request->startError() != 0) return false;
    peripheral->leLinkRequest = std::move(request);
    const std::uint64_t number = ++peripheral->leLinkRequests;
    loop_.after(kLeLinkAttemptSeconds, [weakCore, weak, number] {
        auto core = weakCore.lock();
        auto target = weak.lock();
        if (!core || !target || !target->leLinkRequest || target->leLinkRequests != number) return;
        if (!target->connecting || target->connected) return;
        // Closing the socket ends the kernel's attempt; the next one starts
        // from a clean slate.
        target->leLinkRequest.reset();
        core->connectAfresh(target);
    });
    return true;
}

// bluetoothd answers Connect with success also when the connection of the
// ATT channel was aborted before the link came up; no link and no services
// follow. Its Connected property tells the two apart.
void Core::confirmLink(const std::shared_ptr<BluezPeripheral>& peripheral) {
    std::weak_ptr<BluezPeripheral> weak = peripheral;
    call(peripheral->path(), kPropertiesIface, "Get",
         [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", kDeviceIface, "Connected"); },
         [this, weak](sd_bus_message* reply, const sd_bus_error* error) {
             auto target = weak.lock();
             if (!target || !target->connecting) return;
             target->connecting = false;
             int linked = 0;
             if (error == nullptr && reply != nullptr && sd_bus_message_enter_container(reply, 'v', "b") > 0)
                 sd_bus_message_read_basic(reply, 'b', &linked);
             if (linked != 0) {
                 target->connected = true;
                 lock_.note(LinkNote::Linked);
                 post([this, target] { delegate_.centralManagerDidConnectPeripheral(*central_, target); });
             } else {
                 post([this, target] {
                     delegate_.centralManagerDidFailToConnectPeripheral(*central_, target,
                                                                        Error{"Connection not established"});
                 });
             }
         });
}

// The settle delay after the last write without response would hold the
// turn 0.4 s and more after the job is proven at the printer: bluetoothd
// answered a read sent behind its last byte, so the next run's writes can
// only follow it. Handed on now, the next job is written while this run
// settles and reports.
bool Core::handOn(const std::shared_ptr<BluezPeripheral>& peripheral) {
    if (!peripheral->connected || peripheral->borrowedLink || peripheral->writesWithoutResponseInFlight() ||
        !lock_.runWaiting() || !lock_.note(LinkNote::Handed))
        return false;
    peripheral->handOn();
    leaveTurnWithLink(*peripheral);
    return true;
}

void Core::leaveTurnWithLink(BluezPeripheral& peripheral) {
    std::string channel;
    if (const auto* open = peripheral.openChannel()) channel = *open;
    turnPassing_ = true;
    if (channel.empty()) {
        passTurn();
        return;
    }
    // bluetoothd refuses the next run AcquireWrite and WriteValue alike
    // until it reports the channel free; the exit waits for that as well.
    // The report is asked for before the channel is closed, so it cannot
    // be missed.
    turnAwaitsChannel_ = channel;
    finalRequests_.awaitRelease(channel);
    peripheral.releaseChannel();
    loop_.after(kChannelReleaseSeconds, [weakCore = weak_from_this(), channel] {
        auto core = weakCore.lock();
        if (core && core->turnAwaitsChannel_ == channel) core->passTurn();
    });
}

void Core::passTurn() {
    if (!turnPassing_) return;
    turnPassing_ = false;
    turnAwaitsChannel_.clear();
    lock_.release();
}

void Core::cancel(const std::shared_ptr<BluezPeripheral>& peripheral, RunEnd end) {
    // Handed on: the link is the next run's, in the middle of its job.
    if (peripheral->handedOn) return;
    const bool waitingForTurn = peripheral->lockPending;
    const bool adopting = peripheral->adoptPending;
    // Closing a pending request abandons the attempt in the kernel.
    peripheral->leLinkRequest.reset();
    peripheral->connecting = false;
    peripheral->lockPending = false;
    peripheral->adoptPending = false;
    // Still another run's turn: the link, if any, is that run's. But a link
    // handed on to this run, which now gives up its place, would be left up
    // with no one to drop it: if the turn is free and no one else waits, it
    // goes.
    if (waitingForTurn) {
        const bool tidy = lock_.takeIfFree() && lock_.leftNote() == LinkNote::Handed && !lock_.othersWaiting() &&
                          linkedNow(peripheral->path());
        if (!tidy) {
            lock_.release();
            return;
        }
    } else if (peripheral->borrowedLink && peripheral->connected) {
        // Device1.Disconnect drops the link for every client: one that
        // another program made stays up for it, as it was before the run.
        return;
    } else if (end == RunEnd::Delivered && peripheral->connected && !adopting && lock_.othersWaiting() &&
               lock_.note(LinkNote::Handed)) {
        // The job is whole at the printer and another run waits for it: on
        // BlueZ a Disconnect drops the link for every program, so it is left
        // up, and the next run writes into it without connecting again. A
        // run that cannot leave the note saying so (a lock file it may only
        // read, as CUPS's user `lp` may find one) drops the link: unnoted,
        // the next run would take it for another program's and leave it up.
        // The turn passes as soon as bluetoothd has the write channel back,
        // for the next run to acquire, rather than when this process ends.
        leaveTurnWithLink(*peripheral);
        return;
    }
    // Disconnect also abandons a Connect still under way.
    if (lock_.note(LinkNote::Dropping)) {
        finalRequests_.send(kBluez, peripheral->path(), kDeviceIface, "Disconnect");
        return;
    }
    // No note for the next run (a lock file this user may only read): it
    // would read an older run's and might take this link for one handed to
    // it, then lose it mid-job. So this run keeps its turn until the link
    // is gone, which is when bluetoothd answers the Disconnect.
    finalRequests_.sendAndAwaitAnswer(kBluez, peripheral->path(), kDeviceIface, "Disconnect", kUnnotedDropSeconds);
}

void Core::deviceChanged(const std::string& path, const Properties& changed) {
    auto found = peripherals_.find(path);
    std::shared_ptr<BluezPeripheral> peripheral = found != peripherals_.end() ? found->second : nullptr;
    const bool* linked = property<bool>(changed, "Connected");
    if (peripheral) {
        if (linked != nullptr) {
            if (*linked && peripheral->connecting && !peripheral->connected && !peripheral->adoptPending &&
                !peripheral->lockPending) {
                peripheral->connecting = false;
                peripheral->connected = true;
                lock_.note(LinkNote::Linked);
                post([this, peripheral] { delegate_.centralManagerDidConnectPeripheral(*central_, peripheral); });
            } else if (!*linked && peripheral->connected) {
                peripheral->linkGone();
            } else if (!*linked && peripheral->connecting && peripheral->adoptPending) {
                // The old link is gone: connect afresh.
                peripheral->adoptPending = false;
                lock_.note(LinkNote::None);
                connectAfresh(peripheral);
            }
        }
        if (const bool* r = property<bool>(changed, "ServicesResolved")) {
            if (*r && peripheral->servicesRequested && peripheral->connected) peripheral->deliverServices();
        }
    }
    const bool advertising = property<std::int64_t>(changed, "RSSI") != nullptr || (linked != nullptr && *linked);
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

std::optional<std::string> BluezPeripheral::address() const {
    auto core = core_.lock();
    if (!core) return std::nullopt;
    const Properties* p = core->props(path_, kDeviceIface);
    const std::string* a = p != nullptr ? property<std::string>(*p, "Address") : nullptr;
    if (a == nullptr) return std::nullopt;
    std::string upper = *a;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

void BluezPeripheral::handOn() {
    handedOn = true;
    connected = false;
    connecting = false;
    servicesRequested = false;
    leLinkRequest.reset();
}

void BluezPeripheral::linkGone() {
    auto core = core_.lock();
    const bool wasConnected = connected;
    connected = false;
    connecting = false;
    leLinkRequest.reset();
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
