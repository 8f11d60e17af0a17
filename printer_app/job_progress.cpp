#include "printer_app/job_progress.h"

#include <csignal>
#include <ctime>
#include <string>

#include "delivery/delivery_messages.h"
#include "printer_app/paper_supply.h"

namespace quill::printer_app {

namespace {

struct ReasonOf {
    bool delivery::PrinterStatus::*shown;
    pappl_preason_t reason;
    const char* keyword;
};

constexpr ReasonOf kReasons[] = {
    {&delivery::PrinterStatus::mediaEmpty, PAPPL_PREASON_MEDIA_EMPTY, "media-empty"},
    {&delivery::PrinterStatus::mediaLow, PAPPL_PREASON_MEDIA_LOW, "media-low"},
    {&delivery::PrinterStatus::coverOpen, PAPPL_PREASON_COVER_OPEN, "cover-open"},
    {&delivery::PrinterStatus::other, PAPPL_PREASON_OTHER, "other"},
    {&delivery::PrinterStatus::offline, PAPPL_PREASON_OFFLINE, "offline"},
};

}  // namespace

JobProgress::JobProgress(pappl_job_t* job) : job_(job), printer_(papplJobGetPrinter(job)) {}

JobProgress::~JobProgress() { showReasons(PAPPL_PREASON_NONE); }

bool JobProgress::stopAsked() const {
    return papplJobIsCanceled(job_) || papplSystemIsShutdown(papplPrinterGetSystem(printer_));
}

int JobProgress::wait(double seconds) {
    for (double waited = 0; waited < seconds; waited += kCancelCheckSeconds) {
        if (stopAsked()) return SIGTERM;
        const timespec pause{0, static_cast<long>(kCancelCheckSeconds * 1e9)};
        nanosleep(&pause, nullptr);
    }
    return stopAsked() ? SIGTERM : 0;
}

// Each attempt says that it connects.
void JobProgress::lookingForPrinter(const delivery::LookingForPrinter&) {}

// While the printer shows as offline, the job's message keeps saying why
// through the attempts that follow, until the job's bytes move again.
void JobProgress::connecting(const delivery::Connecting& event) {
    report(PAPPL_LOGLEVEL_INFO, delivery::messageFor(event), (shown_ & PAPPL_PREASON_OFFLINE) == 0);
}

void JobProgress::waiting(const delivery::Waiting& event) {
    report(event.jobCut() ? PAPPL_LOGLEVEL_WARN : PAPPL_LOGLEVEL_INFO, delivery::messageFor(event), true);
}

void JobProgress::firstByteOut(const delivery::FirstByteOut& event) {
    report(PAPPL_LOGLEVEL_INFO, delivery::messageFor(event), true);
}

// The job's message says it is sending; PAPPL counts a job's pages, not its
// bytes.
void JobProgress::partSent(const delivery::PartSent&) {}

void JobProgress::printerStatusChanged(const delivery::PrinterStatus& status) {
    pappl_preason_t reasons = PAPPL_PREASON_NONE;
    std::string keywords;
    for (const auto& r : kReasons) {
        if (!(status.*r.shown)) continue;
        reasons |= r.reason;
        keywords += keywords.empty() ? r.keyword : std::string(",") + r.keyword;
    }
    papplLogJob(job_, PAPPL_LOGLEVEL_DEBUG, "The printer's state reasons: %s",
                keywords.empty() ? "none" : keywords.c_str());
    showReasons(reasons);
    // Why the job waits, while the printer says what keeps it.
    if (const std::string why = delivery::messageFor(status); !why.empty()) report(PAPPL_LOGLEVEL_WARN, why, true);
}

void JobProgress::printerReported(const delivery::PrinterStatus& status) { showPaper(printer_, status); }

void JobProgress::delivered(const delivery::Delivered& event) { report(PAPPL_LOGLEVEL_INFO, event.line, true); }

void JobProgress::failed(const delivery::Failed& event) { report(PAPPL_LOGLEVEL_ERROR, event.reason, true); }

void JobProgress::stopped(const delivery::Stopped& event) {
    report(PAPPL_LOGLEVEL_INFO, delivery::messageFor(event), true);
}

void JobProgress::report(pappl_loglevel_t level, const std::string& text, bool asMessage) {
    // PAPPL's formatting takes the text as an argument, never as a format.
    papplLogJob(job_, level, "%s", text.c_str());
    if (asMessage) papplJobSetMessage(job_, "%s", text.c_str());
}

void JobProgress::showReasons(pappl_preason_t reasons) {
    if (reasons == shown_) return;
    papplPrinterSetReasons(printer_, reasons & ~shown_, shown_ & ~reasons);
    shown_ = reasons;
}

}  // namespace quill::printer_app
