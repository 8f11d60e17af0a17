// The device URI of both servers, as an administrator types it:
// whatever it accepts names a well-formed address that the printer list's
// own URI for it gives back, with a name fragment only when it says so.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "delivery/device_uri.h"
#include "printer/printer_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string uri(reinterpret_cast<const char*>(data), size);
    const auto parsed = quill::delivery::targetFromDeviceUri(uri);
    const auto* target = std::get_if<quill::printer::PrinterTarget>(&parsed);
    if (target == nullptr) return 0;
    // Printable ASCII only: nothing past a NUL or a blank is passed over.
    for (const char c : uri) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) std::abort();
    }
    if (!target->address || quill::printer::parseBluetoothAddress(*target->address) != target->address) std::abort();
    if (target->label != *target->address) std::abort();
    const auto again = quill::delivery::targetFromDeviceUri(quill::delivery::deviceUriFor(*target->address));
    const auto* plain = std::get_if<quill::printer::PrinterTarget>(&again);
    if (plain == nullptr || plain->address != target->address || !plain->nameFragment.empty()) std::abort();
    if (uri.find("name=") == std::string::npos && !target->nameFragment.empty()) std::abort();
    return 0;
}
