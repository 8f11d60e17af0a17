#pragma once

// The device URI both servers name a printer by: "quillpost://" and its
// Bluetooth address, as a CUPS queue and a printer application's printer
// keep it.

#include <string>
#include <variant>

#include "printer/printer_target.h"

namespace quill::delivery {

inline constexpr const char* kScheme = "quillpost";

// Why a device URI cannot be used, for the queue's error line.
struct BadUri {
    std::string reason;
};

// "quillpost://AABBCCDDEEFF" (the printer's address, 12 hex digits, any
// case), optionally with "?name=<fragment>" (percent-encoded) for a printer
// whose address changes: then a device with either matches; and with
// "rate=<bytes per second>" (100 to 10000000) for a printer that must be
// paced, as in "quillpost://AABBCCDDEEFF?rate=8000"; "status=off" for a
// printer that must not be asked for its state.
std::variant<printer::PrinterTarget, BadUri> targetFromDeviceUri(const std::string& uri);

// The URI that names the printer at `address` ("AA:BB:CC:DD:EE:FF").
std::string deviceUriFor(const std::string& address);

}  // namespace quill::delivery
