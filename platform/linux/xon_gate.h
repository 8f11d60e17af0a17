#pragma once

// The software handshake of a printer behind a serial-over-BLE module: its
// controller sends XOFF (0x13) when its receive buffer is nearly full and
// XON (0x11) once there is room again, and the module passes both on as
// notifications of its data service. While the printer has said XOFF,
// nothing more is written to it.
//
// Only the last of the two bytes in a notification counts: it is the
// printer's latest word. Every other byte is left to whoever reads the
// printer's answers. Plain bookkeeping: the caller holds the writes.

#include <cstdint>
#include <span>

namespace quill::platform::linux_host {

class XonGate {
public:
    static constexpr std::uint8_t kXon = 0x11;
    static constexpr std::uint8_t kXoff = 0x13;

    // Bytes the printer sent as flow control. True when they let writes go
    // on after a pause.
    bool heard(std::span<const std::uint8_t> value);
    // A new link starts open: a pause belongs to the link it was said on.
    void linkLost() { paused_ = false; }

    // True while writes may go.
    bool admits() const { return !paused_; }

private:
    bool paused_ = false;
};

}  // namespace quill::platform::linux_host
