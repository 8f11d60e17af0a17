#include "delivery/attempt_outcome.h"

#include "printer/ble_printer.h"

namespace quill::delivery {

NextStep nextStepAfter(int status, std::int64_t bytesHandedOver) {
    if (status >= printer::kStatusSignalBase) return NextStep::Stopped;
    switch (status) {
        case 0:
            return NextStep::Done;
        case 2:  // not found in time, or no byte moved for too long
        case 3:  // adapter off, missing or starting
        case 4:  // connection failed
        case 5:  // link lost
        case 6:  // services not found: a link that went during discovery
        case 7:
            // An adapter switched off or a late discovery error can cut a
            // job as a lost link does.
            return bytesHandedOver > 0 ? NextStep::SendAgainWhole : NextStep::WaitForPrinter;
        default:  // 8, a write rejected, and anything unforeseen
            return NextStep::GiveUp;
    }
}

}  // namespace quill::delivery
