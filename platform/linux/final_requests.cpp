/*
 * Sends last requests, then runs the event loop until they are answered or a deadline passes. The
 * sending methods and awaitRelease park a slot in pings_ or releases_, the callbacks remove it,
 * and awaitHandled returns once both lists are empty. It therefore comes after the calls it is to
 * cover. A null bus_ or a failed call leaves nothing to wait for.
 */
#include "platform/linux/final_requests.h"

#include <algorithm>
#include <cstring>

#include "platform/linux/bus_reader.h"

namespace quill::platform::linux_host {

void FinalRequests::send(const char* destination, const std::string& path, const char* interface,
                         const char* member) {
    if (bus_ == nullptr) return;
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus_, &raw, destination, path.c_str(), interface, member) < 0) return;
    const BusMessagePtr request(raw);
    // No reply is asked for; the Ping goes out behind the request to the same destination, so its
    // answer shows that the request arrived first.
    sd_bus_message_set_expect_reply(request.get(), 0);
    if (sd_bus_send(bus_, request.get(), nullptr) < 0) return;
    raw = nullptr;
    if (sd_bus_message_new_method_call(bus_, &raw, destination, path.c_str(), "org.freedesktop.DBus.Peer", "Ping") < 0)
        return;
    const BusMessagePtr ping(raw);
    sd_bus_slot* slot = nullptr;
    if (sd_bus_call_async(bus_, &slot, ping.get(), onAnswer, this, 0) < 0) return;
    pings_.emplace_back(slot);
}

void FinalRequests::sendAndAwaitAnswer(const char* destination, const std::string& path, const char* interface,
                                       const char* member, double limit) {
    if (bus_ == nullptr) return;
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus_, &raw, destination, path.c_str(), interface, member) < 0) return;
    const BusMessagePtr request(raw);
    sd_bus_slot* slot = nullptr;
    if (sd_bus_call_async(bus_, &slot, request.get(), onAnswer, this, 0) < 0) return;
    // The request's own answer ends this wait, so no Ping is needed.
    pings_.emplace_back(slot);
    // After limits of 2 and 5 seconds here, awaitHandled(loop, 3) waits up to 5.
    longestLimit_ = std::max(longestLimit_, limit);
}

int FinalRequests::onAnswer(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FinalRequests*>(userdata);
    // An error answer (the peer gone, the bus closing) ends the wait as well.
    sd_bus_slot* slot = sd_bus_get_current_slot(sd_bus_message_get_bus(m));
    // sd-bus holds its own reference to the current slot while the callback runs, so this one can
    // be dropped here.
    self->pings_.remove_if([slot](const BusSlotPtr& p) { return p.get() == slot; });
    return 0;
}

void FinalRequests::awaitRelease(const std::string& path) {
    if (bus_ == nullptr) return;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_match_signal_async(bus_, &slot, "org.bluez", path.c_str(), "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged", onChannelChanged, nullptr, this) < 0)
        return;
    releases_.emplace_back(slot);
}

int FinalRequests::onChannelChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FinalRequests*>(userdata);
    const char* iface = nullptr;
    Properties changed;
    if (sd_bus_message_read_basic(m, 's', &iface) <= 0 || iface == nullptr ||
        std::strcmp(iface, "org.bluez.GattCharacteristic1") != 0 || !readProperties(m, changed))
        return 0;
    const bool* acquired = property<bool>(changed, "WriteAcquired");
    // A change that leaves out WriteAcquired, or reports it as true, keeps the wait going.
    if (acquired == nullptr || *acquired) return 0;
    sd_bus_slot* slot = sd_bus_get_current_slot(sd_bus_message_get_bus(m));
    self->releases_.remove_if([slot](const BusSlotPtr& p) { return p.get() == slot; });
    return 0;
}

void FinalRequests::awaitHandled(SdEventLoop& loop, double limit) {
    const double until = loop.monotonic() + std::max(limit, longestLimit_);
    while (!pings_.empty() || !releases_.empty()) {
        // A slice can end after a single event, so the time left is worked out afresh each round.
        const double left = until - loop.monotonic();
        if (left <= 0) break;
        loop.runSlice(left);
    }
}

}  // namespace quill::platform::linux_host
