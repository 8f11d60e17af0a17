#pragma once

// A spooled job delivered for CUPS: the delivery's events told as the
// backend's lines on standard error (STATE:, INFO:, WARNING:, ERROR:), and
// its end as the backend's exit status. CUPS reads that status as an order
// (hold, stop the queue, cancel, retry at once), so the printer object's
// statuses are never passed through.

#include <cstdint>
#include <vector>

#include "delivery/job_delivery.h"
#include "platform/loop.h"
#include "printer/printer_target.h"

namespace quill::cups_backend {

// Delivers `bytes` to `target` and returns the backend's exit status:
// CUPS_BACKEND_OK, CUPS_BACKEND_FAILED, or 128 plus a stop signal's number.
int deliverJob(const printer::PrinterTarget& target, const std::vector<std::uint8_t>& bytes,
               platform::Streams& cupsLines, const delivery::PlatformFactory& makePlatform, delivery::Pause& pause);

}  // namespace quill::cups_backend
