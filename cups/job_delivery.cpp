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
    // moment the backend looks for it and through the waits.
    void printerStatusChanged(const delivery::PrinterStatus&) override {}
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

    platform::Streams& streams_;
    bool connecting_ = false;
};

}  // namespace

int deliverJob(const printer::PrinterTarget& target, const std::vector<std::uint8_t>& bytes,
               platform::Streams& cupsLines, const delivery::PlatformFactory& makePlatform, delivery::Pause& pause) {
    CupsLines lines(cupsLines);
    const delivery::Outcome outcome = delivery::deliverJob(target, bytes, lines, makePlatform, pause);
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
