#pragma once

// An LE link made through the kernel instead of through bluetoothd's
// Device1.Connect, for printers bluetoothd would page over BR/EDR.
//
// bluetoothd takes a device whose advertisement lacks the "BR/EDR Not
// Supported" flag for dual-mode, and its Connect prefers BR/EDR when both
// were seen at once: a dual-mode printer chip whose classic side is off is
// paged, times out, and LE is never tried. The link is made here instead by
// an L2CAP LE credit-based connection request, on the local adapter, to a
// PSM no printer serves: the kernel brings the LE link up for it, bluetoothd
// sees the new link, attaches its own ATT channel and resolves the services
// exactly as after its own Connect, and the printer refuses the request.
// From then on the link is bluetoothd's, used and dropped through D-Bus like
// any other.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/sd_handles.h"

namespace quill::platform::linux_host {

struct LeAddress {
    std::array<std::uint8_t, 6> bytes{};  // as written, most significant first
    bool random = false;
};

// "AA:BB:CC:DD:EE:FF" and bluetoothd's AddressType ("public", "random").
std::optional<LeAddress> parseLeAddress(const std::string& text, const std::string* addressType);

// Whether bluetoothd's Device1.Connect may choose BR/EDR for a device found
// by LE scanning. `advertisingFlags`: the device's AdvertisingFlags property,
// where bluetoothd shows it; `adapterHasBrEdr`: what the controller
// supports, where known.
bool bluezMayPage(const std::string* addressType, const std::vector<std::uint8_t>* advertisingFlags,
                  std::optional<bool> adapterHasBrEdr);

// The controller's own word on BR/EDR (its "BR/EDR Not Supported" feature
// bit), from the kernel; absent when the kernel cannot be asked.
std::optional<bool> controllerHasBrEdr(int deviceIndex);

// The index of a BlueZ adapter path ("/org/bluez/hci0" is 0).
std::optional<int> adapterIndex(const std::string& adapterPath);

// One request that brings an LE link up. `done` runs once, from the loop,
// with the errno the request ended with: ECONNREFUSED when the printer
// refused it, as it should, but also when the controller refused the link;
// only bluetoothd's Connected tells whether the link is up. Never when the
// request is destroyed first, which abandons an attempt still under way.
class LeLinkRequest {
public:
    using Done = std::function<void(int error)>;

    LeLinkRequest(sd_event* event, const LeAddress& local, const LeAddress& remote, Done done);
    ~LeLinkRequest();
    LeLinkRequest(const LeLinkRequest&) = delete;
    LeLinkRequest& operator=(const LeLinkRequest&) = delete;

    // 0 when the attempt is under way; else why it could not start
    // (EAFNOSUPPORT on a kernel without Bluetooth, for instance).
    int startError() const { return startError_; }

private:
    static int onIo(sd_event_source* source, int fd, std::uint32_t revents, void* userdata);
    void close();

    int fd_ = -1;
    int startError_ = 0;
    EventSourcePtr source_;
    Done done_;
};

}  // namespace quill::platform::linux_host
