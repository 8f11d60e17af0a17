#include "cups/job_delivery.h"

#include <string>
#include <string_view>

#include <cups/backend.h>

#include "delivery/delivery_messages.h"
#include "printer/ble_printer.h"

namespace quill::cups_backend {

namespace {

using delivery::messageFor;

class CupsLines final : public delivery::DeliveryEvents {
public:
    explicit CupsLines(platform::Streams& streams) : streams_(streams) {}

    void lookingForPrinter(const delivery::LookingForPrinter&) override { showConnecting(true); }
    void connecting(const delivery::Connecting& event) override { say("INFO: ", messageFor(event)); }
    void waiting(const delivery::Waiting& event) override {
        say(event.jobCut() ? "WARNING: " : "INFO: ", messageFor(event));
    }
    void firstByteOut(const delivery::FirstByteOut& event) override {
        showConnecting(false);
        say("INFO: ", messageFor(event));
    }
    // CUPS is told of a job's bytes only as it starts and when it is cut.
    void partSent(const delivery::PartSent&) override {}
    // An unreachable printer shows as connecting-to-device, set from the
    // moment the backend looks for it and through the waits; what the
    // printer says of itself shows as the reasons CUPS knows, with the
    // suffix that ranks them.
    void printerStatusChanged(const delivery::PrinterStatus& status) override {
        for (const auto& reason : kReasons) {
            const bool now = status.*reason.shown;
            if (now == shown_.*reason.shown) continue;
            say("STATE: ", std::string(now ? "+" : "-") + reason.keyword);
        }
        const std::string message = delivery::messageFor(status);
        if (!message.empty() && message != delivery::messageFor(shown_)) say("INFO: ", message);
        shown_ = status;
    }
    // A printer that answers was reached.
    void printerReported(const delivery::PrinterStatus&) override { showConnecting(false); }
    void delivered(const delivery::Delivered& event) override { end("INFO: ", event.line); }
    void failed(const delivery::Failed& event) override { end("ERROR: ", event.reason); }
    void stopped(const delivery::Stopped& event) override { end("INFO: ", messageFor(event)); }

private:
    void say(std::string_view prefix, const std::string& text) {
        streams_.writeErr(std::string(prefix) + text + "\n");
    }
    // The connecting-to-device reason: set while the printer is sought,
    // linked or waited for, cleared once the job is under way or over.
    void showConnecting(bool now) {
        if (now != connecting_) say("STATE: ", now ? "+connecting-to-device" : "-connecting-to-device");
        connecting_ = now;
    }
    void end(std::string_view prefix, const std::string& text) {
        showConnecting(false);
        say(prefix, text);
    }

    struct ReasonOf {
        bool delivery::PrinterStatus::*shown;
        const char* keyword;
    };
    static constexpr ReasonOf kReasons[] = {
        {&delivery::PrinterStatus::mediaEmpty, "media-empty-error"},
        {&delivery::PrinterStatus::mediaLow, "media-low-report"},
        {&delivery::PrinterStatus::coverOpen, "cover-open-error"},
        {&delivery::PrinterStatus::other, "other-error"},
    };

    platform::Streams& streams_;
    bool connecting_ = false;
    delivery::PrinterStatus shown_;
};

}  // namespace

int deliverJob(const printer::PrinterTarget& target, const std::vector<std::uint8_t>& bytes,
               platform::Streams& cupsLines, const delivery::PlatformFactory& makePlatform, delivery::Pause& pause) {
    CupsLines lines(cupsLines);
    // A queue's driver made the job: the backend knows its language only by
    // its first bytes.
    const delivery::Outcome outcome =
        delivery::deliverJob(target, bytes, lines, makePlatform, pause, drivers::languageOfJob(bytes));
    switch (outcome.end) {
        case delivery::Outcome::End::Delivered:
            return CUPS_BACKEND_OK;
        case delivery::Outcome::End::Stopped:
            return printer::kStatusSignalBase + outcome.signal;
        case delivery::Outcome::End::Failed:
            break;
    }
    return CUPS_BACKEND_FAILED;
}

}  // namespace quill::cups_backend
