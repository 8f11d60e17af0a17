/*
 * Renders delivery events as plain sentences, leaving any prefix and line end to the caller. The
 * overload is chosen by the event's type, and no state is kept between calls.
 */
#include "delivery/delivery_messages.h"

namespace quill::delivery {

namespace {

// The cast drops the fraction, so 2.9 reads "2 s".
std::string seconds(double value) { return std::to_string(static_cast<int>(value)) + " s"; }

}  // namespace

std::string messageFor(const Connecting& event) { return "Connecting to " + event.printer + "."; }

// The reason is followed directly by another sentence, so it must bring its own full stop.
std::string messageFor(const Waiting& event) {
    if (event.jobCut()) {
        return "Part of the job (" + std::to_string(event.bytesSent) + " of " + std::to_string(event.totalBytes) +
               " bytes) went out before: " + event.reason +
               " The whole job will be sent again once the printer is back.";
    }
    return "Waiting for the printer: " + event.reason + " Trying again in " + seconds(event.seconds) + ".";
}

std::string messageFor(const FirstByteOut& event) {
    return "Sending " + std::to_string(event.totalBytes) + " bytes to " + event.printer + ".";
}

// One message is given even when several flags are set, blocking conditions before the warning: an
// open cover with low paper mentions only the cover. The offline flag is not looked at, so a
// status with that alone gives empty text.
std::string messageFor(const PrinterStatus& status) {
    if (status.coverOpen) return "The printer's cover is open: the job waits until it is closed.";
    if (status.mediaEmpty) return "The printer is out of paper: the job waits until paper is loaded.";
    if (status.other) return "The printer reports a fault: the job waits until it is ready.";
    if (status.mediaLow) return "The printer's paper is nearly out.";
    return {};
}

std::string messageFor(const Stopped& event) {
    return event.whileWaiting ? "Stopped while waiting for the printer."
                              : "Stopped; the link to the printer is dropped.";
}

std::string cutTooOftenReason(int cuts, const std::string& last) {
    return "The job was cut short " + std::to_string(cuts) + " times; giving up. Last: " + last;
}

}  // namespace quill::delivery
