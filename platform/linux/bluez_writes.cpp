// Writes to a characteristic, and for writes without response the proof
// that they left: a read behind them.

#include <fcntl.h>

#include <algorithm>
#include <utility>

#include "platform/linux/bluez_core.h"
#include "platform/linux/bluez_device.h"
#include "platform/linux/bluez_gatt.h"

namespace quill::platform::linux_host {
namespace {

// WriteValue and ReadValue calls awaiting their reply, well below the
// system bus's limit of 128 pending replies per connection.
constexpr int kMaxOutstandingCalls = 16;
// Pause before a proof that failed locally is asked for again.
constexpr double kProofRetryDelay = 0.1;
// How long a closed write channel waits for the link's end to be reported.
constexpr double kLinkLossGrace = 0.5;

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

// WriteValue's arguments: the bytes, and the ATT write bluetoothd is to
// send them with ("request" or "command").
auto writeValueArguments(const std::vector<std::uint8_t>& value, const char* type) {
    return [&value, type](sd_bus_message* m) {
        int r = sd_bus_message_append_array(m, 'y', value.data(), value.size());
        if (r < 0) return r;
        return sd_bus_message_append(m, "a{sv}", 1, "type", "s", type);
    };
}

}  // namespace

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
    if (!listening_) listen(*target);
    if (type == WriteType::WithResponse) {
        // A printer that said XOFF is not written to, with response or not.
        if (!flow_.admits() || !heldRequests_.empty()) {
            heldRequests_.emplace_back(std::move(value), characteristic);
            return;
        }
        sendRequest(std::move(value), characteristic);
        return;
    }
    window_.queued(value.size(), core->loop().monotonic());
    commandPath_ = target->path();
    commandCharacteristic_ = characteristic;
    if (channelState_ == ChannelState::Unasked) acquireChannel(*target);
    if (credits_.phase() == CreditGate::Phase::Unasked) askCredits(*target);
    if (!printerAdmits() || !heldByPrinter_.empty()) {
        heldByPrinter_.push_back(std::move(value));
        return;
    }
    credits_.spent(1);
    dispatchCommand(std::move(value));
}

void BluezPeripheral::sendRequest(std::vector<std::uint8_t> value, const std::shared_ptr<Characteristic>& characteristic) {
    auto core = core_.lock();
    auto target = std::dynamic_pointer_cast<BluezCharacteristic>(characteristic);
    if (!core || !target) return;
    std::weak_ptr<BluezPeripheral> weak = shared_from_this();
    core->call(target->path(), kCharacteristicIface, "WriteValue", writeValueArguments(value, "request"),
               [core, weak, characteristic](sd_bus_message*, const sd_bus_error* error) {
                   MaybeError e;
                   if (error != nullptr) e = Error{errorText(error)};
                   core->post([weak, characteristic, e] {
                       auto p = weak.lock();
                       if (p && p->delegate_ != nullptr)
                           p->delegate_->peripheralDidWriteValueForCharacteristic(p, characteristic, e);
                   });
               });
}

void BluezPeripheral::dispatchCommand(std::vector<std::uint8_t> value) {
    if (commandPath_ != channelPath_) {
        sendCommand(std::move(value));
        scheduleProof();
        return;
    }
    switch (channelState_) {
        case ChannelState::Acquiring:
            heldForChannel_.push_back(std::move(value));
            break;
        case ChannelState::Open:
            channel_->send(value);
            break;
        default:
            sendCommand(std::move(value));
    }
    scheduleProof();
}

void BluezPeripheral::sendCommand(std::vector<std::uint8_t> value) {
    auto core = core_.lock();
    if (!core) return;
    ++outstandingCommands_;
    std::weak_ptr<BluezPeripheral> weak = shared_from_this();
    core->call(commandPath_, kCharacteristicIface, "WriteValue", writeValueArguments(value, "command"),
               [weak](sd_bus_message*, const sd_bus_error* error) {
                   if (auto p = weak.lock()) p->commandAnswered(error);
               });
}

void BluezPeripheral::askCredits(const BluezCharacteristic& target) {
    auto core = core_.lock();
    if (!core) return;
    const auto service = target.path().substr(0, target.path().rfind('/'));
    const auto wanted = Uuid::fromString(CreditGate::kPointUuid);
    std::string point;
    bool writable = false;
    for (const auto& path : core->childrenWith(service, kCharacteristicIface)) {
        const auto candidate = core->characteristicFor(path);
        if (!candidate || candidate->uuid() != wanted) continue;
        if ((candidate->properties() & kPropertyNotify) != 0) point = path;
        writable = (candidate->properties() & kPropertyWrite) != 0;
        break;
    }
    if (point.empty()) {
        credits_.notOffered();
        return;
    }
    creditPointPath_ = point;
    credits_.asked();
    const std::uint64_t link = linkNumber_;
    std::weak_ptr<BluezPeripheral> weak = shared_from_this();
    // Notifications first, so the answer to the request cannot be missed.
    core->call(point, kCharacteristicIface, "StartNotify", nullptr,
               [weak, link, point, writable](sd_bus_message*, const sd_bus_error* error) {
                   auto p = weak.lock();
                   auto c = p ? p->core_.lock() : nullptr;
                   if (!p || !c || p->linkNumber_ != link) return;
                   if (error != nullptr) {
                       p->creditsAnswered(error);
                       return;
                   }
                   static const std::vector<std::uint8_t> request = {CreditGate::kRequest};
                   c->call(point, kCharacteristicIface, "WriteValue",
                           writeValueArguments(request, writable ? "request" : "command"),
                           [weak, link](sd_bus_message*, const sd_bus_error* e) {
                               auto q = weak.lock();
                               if (q && q->linkNumber_ == link) q->creditsAnswered(e);
                           });
               });
    core->loop().after(CreditGate::kAnswerSeconds, [weak, link] {
        auto p = weak.lock();
        auto c = p ? p->core_.lock() : nullptr;
        if (!p || !c || p->linkNumber_ != link) return;
        p->credits_.answerTimeUp();
        p->releaseHeld();
    });
}

// Only a failure matters here: the credits come as a notification.
void BluezPeripheral::creditsAnswered(const sd_bus_error* error) {
    if (error == nullptr) return;
    credits_.requestFailed();
    releaseHeld();
}

void BluezPeripheral::releaseHeld() {
    if (flow_.admits() && !heldRequests_.empty()) {
        auto requests = std::exchange(heldRequests_, {});
        for (auto& [value, characteristic] : requests) sendRequest(std::move(value), characteristic);
    }
    std::size_t sent = 0;
    while (sent < heldByPrinter_.size() && printerAdmits()) {
        credits_.spent(1);
        dispatchCommand(std::move(heldByPrinter_[sent]));
        ++sent;
    }
    heldByPrinter_.erase(heldByPrinter_.begin(), heldByPrinter_.begin() + static_cast<std::ptrdiff_t>(sent));
    maybeReady();
}

// The channel spares bluetoothd one D-Bus message per write, which on a
// fast link is most of what a write costs. bluetoothd hands out one per
// characteristic and refuses WriteValue on it while it is out; the channel
// lasts as long as the link.
void BluezPeripheral::acquireChannel(const BluezCharacteristic& target) {
    auto core = core_.lock();
    if (!core || (target.properties() & kPropertyWriteWithoutResponse) == 0 || target.signsWrites()) {
        channelState_ = ChannelState::Unavailable;
        return;
    }
    channelState_ = ChannelState::Acquiring;
    channelPath_ = target.path();
    const std::uint64_t link = linkNumber_;
    std::weak_ptr<BluezPeripheral> weak = shared_from_this();
    core->call(target.path(), kCharacteristicIface, "AcquireWrite",
               [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 0); },
               [weak, link](sd_bus_message* reply, const sd_bus_error* error) {
                   auto p = weak.lock();
                   if (p && p->linkNumber_ == link && p->channelState_ == ChannelState::Acquiring)
                       p->channelAcquired(reply, error);
               });
}

const std::string* BluezPeripheral::openChannel() const {
    return channelState_ == ChannelState::Open && channel_ ? &channelPath_ : nullptr;
}

void BluezPeripheral::releaseChannel() {
    if (!channel_) return;
    channel_.reset();
    channelState_ = ChannelState::Unavailable;  // nothing more is written
}

void BluezPeripheral::channelAcquired(sd_bus_message* reply, const sd_bus_error* error) {
    auto core = core_.lock();
    if (!core) return;
    int fd = -1;
    std::uint16_t mtu = 0;
    if (error == nullptr && reply != nullptr && sd_bus_message_read(reply, "hq", &fd, &mtu) > 0 && fd >= 0)
        fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    else
        fd = -1;
    if (fd >= 0) {
        // bluetoothd reads at most 512 bytes a datagram and drops a write
        // command longer than the MTU allows without a word.
        const std::size_t longest = mtu >= 23 ? std::min<std::size_t>(mtu - 3u, 510) : 20;
        // The channel belongs to this peripheral, which the core holds: its
        // events hold both weakly, or the three would keep each other alive.
        std::weak_ptr<BluezPeripheral> weak = shared_from_this();
        std::weak_ptr<Core> weakCore = core;
        WriteChannel::Events events{
            [weakCore, weak] {
                if (auto c = weakCore.lock()) {
                    c->post([weak] {
                        if (auto p = weak.lock()) p->askProof();
                    });
                }
            },
            [weakCore, weak](std::string reason) {
                if (auto c = weakCore.lock()) {
                    c->post([weak, reason = std::move(reason)] {
                        if (auto p = weak.lock()) p->channelBroken(reason);
                    });
                }
            }};
        channel_ = std::make_unique<WriteChannel>(core->loop().event(), fd, longest, std::move(events));
    }
    if (channel_ && !channel_->broken()) {
        channelState_ = ChannelState::Open;
        for (const auto& value : heldForChannel_) channel_->send(value);
    } else {
        // Not offered (an older bluetoothd, another client holds it): one
        // WriteValue call per write, in the order they were made.
        channel_.reset();
        channelState_ = ChannelState::Unavailable;
        for (auto& value : heldForChannel_) sendCommand(std::move(value));
    }
    heldForChannel_.clear();
    askProof();
    maybeReady();
}

// bluetoothd closes every channel when the link goes, a moment before it
// says so on the bus: the disconnection is given that moment to be reported
// as what it is. A channel closed on a live link lost what it held unread.
void BluezPeripheral::channelBroken(std::string reason) {
    auto core = core_.lock();
    if (!core || !connected || commandFailed_) return;
    const std::uint64_t link = linkNumber_;
    std::weak_ptr<BluezPeripheral> weak = shared_from_this();
    core->loop().after(kLinkLossGrace, [weak, link, reason = std::move(reason)] {
        auto p = weak.lock();
        if (p && p->linkNumber_ == link && p->connected) p->writesFailed(reason);
    });
}

void BluezPeripheral::writesFailed(std::string text) {
    if (commandFailed_) return;
    commandFailed_ = true;
    deliver([c = commandCharacteristic_, e = Error{std::move(text)}](BluezPeripheral& p) {
        p.delegate_->peripheralDidWriteValueForCharacteristic(p.shared_from_this(), c, e);
    });
}

void BluezPeripheral::commandAnswered(const sd_bus_error* error) {
    if (outstandingCommands_ > 0) --outstandingCommands_;
    if (error != nullptr && connected && !commandFailed_) {
        // bluetoothd did not queue these bytes: the job cannot be whole.
        writesFailed(errorText(error));
        return;
    }
    askProof();
    maybeReady();
}

// A proof is asked for once the present burst of writes has been handed
// over, so that one read covers all of it.
void BluezPeripheral::scheduleProof() {
    auto core = core_.lock();
    if (!core || proofScheduled_) return;
    proofScheduled_ = true;
    std::weak_ptr<BluezPeripheral> weak = shared_from_this();
    core->post([weak] {
        if (auto p = weak.lock()) {
            p->proofScheduled_ = false;
            p->askProof();
        }
    });
}

// A read of the written characteristic is an ATT request; bluetoothd sends
// every queued write command before its next request, so its answer (data or
// an ATT error from the device) proves that what was queued before it left.
// The next is asked for as soon as one comes back, covering all queued by
// then, while the window keeps the link busy behind it.
void BluezPeripheral::askProof() {
    auto core = core_.lock();
    if (!core || !connected || proofRetryPending_ || commandFailed_ || commandPath_.empty() || callsAtLimit()) return;
    // A read sent while bluetoothd has not yet taken every write from the
    // channel could pass them: it waits until the channel has drained.
    if (channelState_ == ChannelState::Acquiring) return;
    if (channelState_ == ChannelState::Open && !channel_->drained()) return;
    // Bytes the printer held back are counted as queued but have not left.
    if (!heldByPrinter_.empty()) return;
    const auto cover = window_.askProof();
    if (!cover) return;
    const std::uint64_t link = linkNumber_;
    std::weak_ptr<BluezPeripheral> weak = shared_from_this();
    core->call(commandPath_, kCharacteristicIface, "ReadValue",
               [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 0); },
               [weak, cover = *cover, link](sd_bus_message*, const sd_bus_error* error) {
                   auto p = weak.lock();
                   if (p && p->linkNumber_ == link) p->proofAnswered(error, cover);
               });
    if (channelState_ != ChannelState::Open) {
        // Writes as WriteValue calls reach bluetoothd in order behind the read.
        window_.proofQueued(*cover);
    } else {
        // A datagram reaches bluetoothd sooner than a D-Bus call, so one
        // written now would pass the read, which then covers less than went
        // out before it and comes back later. bluetoothd answers a ping once
        // it has handled what this client sent before: the read is queued.
        pingOnItsWay_ = true;
        core->call(commandPath_, "org.freedesktop.DBus.Peer", "Ping", nullptr,
                   [weak, cover = *cover, link](sd_bus_message*, const sd_bus_error*) {
                       auto p = weak.lock();
                       if (!p || p->linkNumber_ != link) return;
                       p->pingOnItsWay_ = false;
                       p->window_.proofQueued(cover);
                       p->maybeReady();
                   });
    }
    // The writer may have been held until a proof was asked for.
    maybeReady();
}

void BluezPeripheral::proofAnswered(const sd_bus_error* error, std::uint64_t cover) {
    auto core = core_.lock();
    if (!core) return;
    if (error == nullptr || isRemoteAttError(error)) {
        window_.proven(cover, core->loop().monotonic());
        core->refreshMtu(path_, nullptr);
        askProof();
        maybeReady();
        return;
    }
    // Refused locally: nothing proven. Ask again shortly, unless the link is
    // gone (the disconnection event reports that).
    window_.proofFailed();
    if (!connected || proofRetryPending_) return;
    proofRetryPending_ = true;
    std::weak_ptr<BluezPeripheral> weak = shared_from_this();
    core->loop().after(kProofRetryDelay, [weak] {
        if (auto p = weak.lock()) {
            p->proofRetryPending_ = false;
            p->askProof();
        }
    });
}

// Writes held while the channel is asked for count as calls: without a
// channel each becomes one.
bool BluezPeripheral::callsAtLimit() const {
    const std::size_t calls = static_cast<std::size_t>(outstandingCommands_) + heldForChannel_.size() +
                              (window_.proofOnItsWay() ? 1 : 0) + (pingOnItsWay_ ? 1 : 0) +
                              (channelState_ == ChannelState::Acquiring ? 1 : 0);
    return calls >= static_cast<std::size_t>(kMaxOutstandingCalls);
}

void BluezPeripheral::writesLinkGone() {
    ++linkNumber_;
    outstandingCommands_ = 0;
    pingOnItsWay_ = false;
    window_.linkLost();
    channel_.reset();
    channelState_ = ChannelState::Unasked;
    channelPath_.clear();
    heldForChannel_.clear();
    credits_.linkLost();
    creditPointPath_.clear();
    flow_.linkLost();
    listening_ = false;
    heardPaths_.clear();
    answerReader_ = nullptr;
    heldByPrinter_.clear();
    heldRequests_.clear();
}

std::uint64_t BluezPeripheral::chunkBytes() const {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(maximumWriteValueLength(WriteType::WithoutResponse), 20));
}

bool BluezPeripheral::windowOpen() const {
    auto core = core_.lock();
    if (!core || callsAtLimit() || !printerAdmits() || !heldByPrinter_.empty()) return false;
    return window_.admits(chunkBytes(), core->loop().monotonic());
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
    const bool inFlight = window_.unprovenBytes() > 0 || outstandingCommands_ > 0;
    if (inFlight) toldInFlight_ = true;
    return inFlight;
}

void BluezPeripheral::maybeReady() {
    if (!connected || commandFailed_) return;
    const bool drained = window_.unprovenBytes() == 0 && outstandingCommands_ == 0;
    if ((toldNotReady_ && windowOpen()) || (toldInFlight_ && drained)) {
        toldNotReady_ = false;
        if (drained) toldInFlight_ = false;
        deliver([](BluezPeripheral& p) { p.delegate_->peripheralIsReadyToSendWriteWithoutResponse(p.shared_from_this()); });
    }
}

}  // namespace quill::platform::linux_host
