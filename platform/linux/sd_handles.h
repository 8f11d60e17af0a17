/*
 * Ties references to sd-bus and sd-event objects to a scope: each unique_ptr alias drops one
 * reference through its deleter, and the object itself lives on while others hold it.
 */
#pragma once

// Owning handles for libsystemd objects, so no early return leaks one.

#include <memory>

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

namespace quill::platform::linux_host {

struct BusMessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct BusSlotUnref {
    void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
struct EventSourceUnref {
    // Disabled as well as unreferenced: a source that something else still references could
    // otherwise call back into an owner already destroyed.
    void operator()(sd_event_source* s) const { sd_event_source_disable_unref(s); }
};
struct EventUnref {
    void operator()(sd_event* e) const { sd_event_unref(e); }
};

using BusMessagePtr = std::unique_ptr<sd_bus_message, BusMessageUnref>;
using BusSlotPtr = std::unique_ptr<sd_bus_slot, BusSlotUnref>;
using EventSourcePtr = std::unique_ptr<sd_event_source, EventSourceUnref>;
using EventPtr = std::unique_ptr<sd_event, EventUnref>;

// sd_bus_error that frees itself.
struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    BusError() = default;
    // A copy would free the same error strings a second time.
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&error); }
    sd_bus_error* get() { return &error; }
};

}  // namespace quill::platform::linux_host
