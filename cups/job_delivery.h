#pragma once

// A spooled job carried to the printer, however long the printer takes to
// appear: attempts of the printer object, with waits between them, each
// step told to CUPS on standard error (STATE:, INFO:, WARNING:, ERROR:).

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/loop.h"
#include "platform/platform.h"
#include "printer/printer_target.h"

namespace quill::cups_backend {

using PlatformFactory = std::function<std::unique_ptr<platform::Platform>()>;

// The waits between attempts.
class Pause {
public:
    virtual ~Pause() = default;
    // Returns after `seconds`, or earlier with the number of the stop
    // signal that came meanwhile; 0 when none came.
    virtual int wait(double seconds) = 0;
};

// A link that moves no byte for this long counts as lost.
inline constexpr double kStallSeconds = 20.0;
// Waits between attempts while the printer cannot be reached: doubling from
// the first to the longest.
inline constexpr double kFirstWaitSeconds = 2.0;
inline constexpr double kLongestWaitSeconds = 30.0;
// A job whose link is lost part-way is sent again whole at most this many
// times: a printer that always drops it would print cut copies for ever.
inline constexpr int kMostSendsAgain = 5;

// Delivers `bytes` to `target` and returns the backend's exit status:
// CUPS_BACKEND_OK, CUPS_BACKEND_FAILED, or 128 plus a stop signal's number.
int deliverJob(const printer::PrinterTarget& target, const std::vector<std::uint8_t>& bytes,
               platform::Streams& cupsLines, const PlatformFactory& makePlatform, Pause& pause);

}  // namespace quill::cups_backend
