#pragma once

// What CUPS asks of the backend: its arguments and the queue's device URI.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "printer/printer_target.h"

namespace quill::cups_backend {

inline constexpr const char* kScheme = "quillpost";
inline constexpr const char* kUsageLine = "Usage: quillpost job-id user title copies options [file]\n";

// Run with no arguments (besides the program's name): list the printers in range.
struct ListDevices {};

struct PrintJob {
    std::string jobId;
    int copies = 1;
    // The job's file; absent: the job comes on standard input, copies made.
    std::optional<std::string> file;
};

struct BadArguments {};

// The request in `args` (program name first), as backend(7) passes it.
std::variant<ListDevices, PrintJob, BadArguments> parseArguments(const std::vector<std::string>& args);

// Why a device URI cannot be used, for the queue's error line.
struct BadUri {
    std::string reason;
};

// "quillpost://AABBCCDDEEFF" (the printer's address, 12 hex digits, any
// case), optionally with "?name=<fragment>" (percent-encoded) for a printer
// whose address changes: then a device with either matches.
std::variant<printer::PrinterTarget, BadUri> targetFromDeviceUri(const std::string& uri);

// The URI that names the printer at `address` ("AA:BB:CC:DD:EE:FF").
std::string deviceUriFor(const std::string& address);

}  // namespace quill::cups_backend
