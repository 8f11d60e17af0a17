/*
 * Carries the Core's traffic both ways: D-Bus calls out with their replies, and events to the
 * delegate. post() queues events and a deferred event source runs them later, so a request does
 * not call back before it returns. call() keeps an awaited reply's handler in calls_ until onReply
 * runs it, and a call that cannot be sent fails through the event queue instead. start() sets up
 * that source before anything is posted, and stop() takes it away.
 */
#include "platform/linux/bluez_core.h"

namespace quill::platform::linux_host {

std::string errorText(const sd_bus_error* e) {
    if (e != nullptr && e->message != nullptr && e->message[0] != '\0') return e->message;
    if (e != nullptr && e->name != nullptr) return e->name;
    return "unknown error";
}

Core::~Core() {
    calls_.clear();
    matches_.clear();
    defer_.reset();
    if (bus_ != nullptr) sd_bus_unref(bus_);
}

void Core::stop() {
    // Moved out first: destroying a callback may drop references to this
    // core while the containers are still being cleared.
    auto calls = std::move(calls_);
    auto events = std::move(events_);
    auto matches = std::move(matches_);
    calls_.clear();
    events_.clear();
    matches_.clear();
    // Nothing is delivered from now on, even if a peripheral still posts.
    defer_.reset();
}

void Core::start(CentralManager& central) {
    central_ = &central;
    sd_event_source* source = nullptr;
    // The source comes first because post() arms it only if it exists; it then stays off until
    // there is an event to deliver.
    if (sd_event_add_defer(loop_.event(), &source, onDefer, this) >= 0) {
        defer_.reset(source);
        sd_event_source_set_enabled(source, SD_EVENT_OFF);
    }
    if (bus_ == nullptr) {
        setState(kStateUnsupported);
        return;
    }
    // Until this grace period ends, a missing adapter is reported as resetting rather than
    // unsupported.
    stackChanging();
    auto addMatch = [this](const char* rule, sd_bus_message_handler_t handler) {
        sd_bus_slot* slot = nullptr;
        if (sd_bus_add_match_async(bus_, &slot, rule, handler, onMatchInstalled, this) >= 0) matches_.emplace_back(slot);
    };
    // The matches are asked for before the objects are loaded, so that a change during loading is
    // still signalled.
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
    // An event that posts another adds to the emptied queue and arms the source again, so the new
    // one runs in a later dispatch and the loop over batch is undisturbed.
    auto batch = std::move(self->events_);
    self->events_.clear();
    for (auto& event : batch) event();
    return 0;
}

void Core::failLater(ReplyHandler handler, std::string name, std::string text) {
    if (!handler) return;
    // The texts are captured by value because sd_bus_error only points at them. The handler gets a
    // null message here, so it must look at the error first.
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
    // Weak, because the core owns this entry through calls_ and a strong reference would keep both
    // alive.
    pending->core = weak_from_this();
    pending->onReply = std::move(handler);
    sd_bus_slot* slot = nullptr;
    if (sd_bus_call_async(bus_, &slot, m.get(), onReply, pending.get(), 0) < 0) {
        failLater(std::move(pending->onReply), SD_BUS_ERROR_DISCONNECTED, "The request could not be sent");
        return;
    }
    // The entry owns the slot, so erasing it from calls_ also cancels a reply still awaited.
    pending->slot.reset(slot);
    calls_.push_back(std::move(pending));
}

int Core::onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* pending = static_cast<PendingCall*>(userdata);
    auto self = pending->core.lock();
    if (!self) return 0;
    // Taken out first, because the erase below frees pending; the handler can then make new calls
    // while calls_ no longer holds this one.
    auto handler = std::move(pending->onReply);
    // Drop the call's slot; sd-bus holds it for the length of this callback.
    self->calls_.remove_if([pending](const std::unique_ptr<PendingCall>& c) { return c.get() == pending; });
    const sd_bus_error* error = sd_bus_message_is_method_error(m, nullptr) ? sd_bus_message_get_error(m) : nullptr;
    if (handler) handler(m, error);
    return 0;
}

}  // namespace quill::platform::linux_host
