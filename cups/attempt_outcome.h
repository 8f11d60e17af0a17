#pragma once

// What the backend does after one attempt to deliver a job, from the
// printer object's status. CUPS reads a backend's exit status as an order
// (hold, stop the queue, cancel, retry at once), so the printer's statuses
// are never passed through.

#include <cstdint>

namespace quill::cups_backend {

enum class NextStep {
    // The job reached the printer whole.
    Done,
    // Nothing of the job left: the printer was not found, could not be
    // linked, or the adapter cannot be used now. Wait, then try again; the
    // job stays first in its queue.
    WaitForPrinter,
    // Part of the job may have printed before the link was lost or stalled:
    // send it again whole once the printer is back.
    SendAgainWhole,
    // The printer refused the job: retrying cannot help.
    GiveUp,
    // A stop signal (cancel, hold, CUPS stopping) ended the attempt.
    Stopped,
};

NextStep nextStepAfter(int status, std::int64_t bytesHandedOver);

}  // namespace quill::cups_backend
