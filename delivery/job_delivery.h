#pragma once

// A spooled job carried to the printer, however long the printer takes to
// appear: attempts of the printer object, with waits between them, each
// step told to the front end as an event.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "delivery/delivery_events.h"
#include "drivers/printer_status.h"
#include "platform/platform.h"
#include "printer/printer_target.h"

namespace quill::delivery {

// Each attempt gets a platform of its own, made in the delivery's thread.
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

// How a delivery ended, as its last event said.
struct Outcome {
    enum class End { Delivered, Failed, Stopped };
    End end = End::Failed;
    // With Stopped: the stop signal's number.
    int signal = 0;
};

// Delivers `bytes` to `target`, telling `events` how it goes. The job stays
// in this call until it is delivered, refused, cut too often or stopped.
// With the printer's language (and the target not saying status=off), the
// printer is asked for its state before the job and after it, and the job
// waits while it cannot print.
Outcome deliverJob(const printer::PrinterTarget& target, const std::vector<std::uint8_t>& bytes,
                   DeliveryEvents& events, const PlatformFactory& makePlatform, Pause& pause,
                   std::optional<drivers::StatusLanguage> language = std::nullopt);

}  // namespace quill::delivery
