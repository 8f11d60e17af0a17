#pragma once

// A delivery's events shown on its PAPPL job and the job's printer: the
// job's message and log, the printer's state reasons (offline while the
// delivery waits for it), and the job's end. The waits between attempts end
// early on a cancel or the server's shutdown, as a stop signal ends them in
// the CUPS backend.

#include <string>

#include <pappl/pappl.h>

#include "delivery/delivery_events.h"
#include "delivery/job_delivery.h"

namespace quill::printer_app {

// PAPPL offers no event for a cancel or the server's shutdown: they are
// looked at four times a second.
inline constexpr double kCancelCheckSeconds = 0.25;

class JobProgress final : public delivery::DeliveryEvents, public delivery::Pause {
public:
    explicit JobProgress(pappl_job_t* job);
    // Takes back the reasons it set, however the delivery ended.
    ~JobProgress() override;
    JobProgress(const JobProgress&) = delete;
    JobProgress& operator=(const JobProgress&) = delete;

    // The job was cancelled or the server is shutting down.
    bool stopAsked() const;
    // SIGTERM once a stop is asked.
    int wait(double seconds) override;

    void lookingForPrinter(const delivery::LookingForPrinter& event) override;
    void connecting(const delivery::Connecting& event) override;
    void waiting(const delivery::Waiting& event) override;
    void firstByteOut(const delivery::FirstByteOut& event) override;
    void partSent(const delivery::PartSent& event) override;
    void printerStatusChanged(const delivery::PrinterStatus& status) override;
    // The paper supply follows what the printer says of its sensor.
    void printerReported(const delivery::PrinterStatus& status) override;
    void delivered(const delivery::Delivered& event) override;
    void failed(const delivery::Failed& event) override;
    void stopped(const delivery::Stopped& event) override;

private:
    // Logs `text` on the job and, with `asMessage`, makes it the job's message.
    void report(pappl_loglevel_t level, const std::string& text, bool asMessage);
    void showReasons(pappl_preason_t reasons);

    pappl_job_t* job_;
    pappl_printer_t* printer_;
    // The printer's reasons that this delivery set.
    pappl_preason_t shown_ = PAPPL_PREASON_NONE;
};

}  // namespace quill::printer_app
