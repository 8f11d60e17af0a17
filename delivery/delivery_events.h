#pragma once

// What a delivery tells its front end as it goes, as typed events: each
// server renders them its own way (CUPS lines and an exit status; a PAPPL
// job's messages and its printer's state reasons).

#include <cstdint>
#include <string>

#include "drivers/printer_status.h"

namespace quill::delivery {

// What a printer shows beyond being idle or busy. A delivery that cannot
// reach the printer reports it offline; the others are for printers that
// say so themselves.
struct PrinterStatus {
    bool mediaEmpty = false;
    bool mediaLow = false;
    bool coverOpen = false;
    bool other = false;
    bool offline = false;
    bool operator==(const PrinterStatus&) const = default;
    // What the printer said of itself: never offline, which it cannot say.
    static PrinterStatus reported(const drivers::PrinterCondition& condition) {
        return {condition.mediaEmpty, condition.mediaLow, condition.coverOpen, condition.other, false};
    }
};

// The delivery looks for the printer: as it starts, and again once the
// printer was lost part-way through the job. It looks until the job's first
// byte goes out.
struct LookingForPrinter {
    std::string printer;  // what messages call it
};

// An attempt of the printer object begins: it finds the printer, links and
// sends the job. The first attempt is 1.
struct Connecting {
    std::string printer;
    int attempt = 1;
};

// The attempt ended without the job delivered, and the next begins after
// `seconds`.
struct Waiting {
    // How the attempt ended: the printer object's line.
    std::string reason;
    double seconds = 0;
    // Bytes the attempt handed over, of the job's: past 0, part of the job
    // may have printed, and the whole job goes again.
    std::int64_t bytesSent = 0;
    std::int64_t totalBytes = 0;
    bool jobCut() const { return bytesSent > 0; }
};

// The job's first byte went out: the printer was reached.
struct FirstByteOut {
    std::string printer;
    std::int64_t totalBytes = 0;
};

// More of the job went out in this attempt.
struct PartSent {
    std::int64_t bytesSent = 0;
    std::int64_t totalBytes = 0;
};

// The end of a delivery is one of these three.
struct Delivered {
    // The printer object's line for it.
    std::string line;
};

struct Failed {
    std::string reason;
    // Whether the job might yet get through later (a printer that kept
    // dropping it), rather than being refused.
    bool retriable = false;
};

struct Stopped {
    // The stop signal's number (SIGTERM for a cancel).
    int signal = 0;
    // Between attempts, rather than with a link up.
    bool whileWaiting = false;
};

// A front end's renderer of the events. They come in the thread that runs
// the delivery: looking; for each attempt connecting, then the first byte
// and the parts sent, or waiting; a status change whenever the printer's
// status changes, after the printer's own report where it made one; last,
// one of delivered, failed or stopped.
class DeliveryEvents {
public:
    virtual ~DeliveryEvents() = default;
    virtual void lookingForPrinter(const LookingForPrinter& event) = 0;
    virtual void connecting(const Connecting& event) = 0;
    virtual void waiting(const Waiting& event) = 0;
    virtual void firstByteOut(const FirstByteOut& event) = 0;
    virtual void partSent(const PartSent& event) = 0;
    virtual void printerStatusChanged(const PrinterStatus& status) = 0;
    // The printer answered a status query (each answer that differs from
    // the one before on its link): what it said of its paper, say.
    virtual void printerReported(const PrinterStatus& status) = 0;
    virtual void delivered(const Delivered& event) = 0;
    virtual void failed(const Failed& event) = 0;
    virtual void stopped(const Stopped& event) = 0;
};

}  // namespace quill::delivery
