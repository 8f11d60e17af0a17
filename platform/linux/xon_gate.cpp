/*
 * Updates the pause from a notification's last flow-control byte.
 */
#include "platform/linux/xon_gate.h"

namespace quill::platform::linux_host {

bool XonGate::heard(std::span<const std::uint8_t> value) {
    for (auto it = value.rbegin(); it != value.rend(); ++it) {
        if (*it != kXon && *it != kXoff) continue;
        // While paused, 0x13 0x11 gives true; XON while already open gives false.
        const bool resumed = paused_ && *it == kXon;
        paused_ = *it == kXoff;
        return resumed;
    }
    return false;
}

}  // namespace quill::platform::linux_host
