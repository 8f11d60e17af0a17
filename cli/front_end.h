#pragma once

// The whole tool for one argument list, apart from process start and exit.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loop.h"
#include "platform/platform.h"

namespace quill::cli {

using PlatformFactory = std::function<std::unique_ptr<platform::Platform>()>;

inline constexpr int kStatusUsage = 64;  // EX_USAGE
inline constexpr std::string_view kUsageLine = "Usage: quillpost <device-name> <base64-payload|--probe|@file>\n";
// The environment's pace for the job's writes, in bytes per second.
inline constexpr const char* kRateVariable = "QUILLPOST_RATE";
inline constexpr std::string_view kRateLine =
    "QUILLPOST_RATE must be a whole number of bytes per second, from 100 to 10000000.\n";

// Runs one delivery for `args` (program name first) and returns the exit
// status. makePlatform is called only once the payload is loaded, so a
// rejected argument causes no Bluetooth activity.
int runFrontEnd(const std::vector<std::string>& args, platform::Streams& streams, const PlatformFactory& makePlatform);

}  // namespace quill::cli
