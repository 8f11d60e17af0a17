#pragma once

// What a delivery does after one attempt of the printer object, from the
// attempt's status and whether any byte of the job went out.

#include <cstdint>

namespace quill::delivery {

enum class NextStep {
    // The job reached the printer whole.
    Done,
    // Nothing of the job left: the printer was not found, could not be
    // linked, or the adapter cannot be used now. Wait, then try again.
    WaitForPrinter,
    // Part of the job may have printed before the link was lost or stalled:
    // send it again whole once the printer is back.
    SendAgainWhole,
    // The printer refused the job: retrying cannot help.
    GiveUp,
    // A stop (a cancel, a held job, the server stopping) ended the attempt.
    Stopped,
};

NextStep nextStepAfter(int status, std::int64_t bytesHandedOver);

}  // namespace quill::delivery
