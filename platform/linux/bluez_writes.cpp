// Writes to a characteristic, and for writes without response the proof
// that they left: a read behind them.

#include <algorithm>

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
    window_.queued(size, core->loop().monotonic());
    ++outstandingCommands_;
    commandPath_ = target->path();
    commandCharacteristic_ = characteristic;
    core->call(target->path(), kCharacteristicIface, "WriteValue", append,
               [weak](sd_bus_message*, const sd_bus_error* error) {
                   if (auto p = weak.lock()) p->commandAnswered(error);
               });
    scheduleProof();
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

bool BluezPeripheral::callsAtLimit() const {
    return outstandingCommands_ + (window_.proofOnItsWay() ? 1 : 0) >= kMaxOutstandingCalls;
}

void BluezPeripheral::writesLinkGone() {
    ++linkNumber_;
    outstandingCommands_ = 0;
    window_.linkLost();
}

std::uint64_t BluezPeripheral::chunkBytes() const {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(maximumWriteValueLength(WriteType::WithoutResponse), 20));
}

bool BluezPeripheral::windowOpen() const {
    auto core = core_.lock();
    if (!core || callsAtLimit()) return false;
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
