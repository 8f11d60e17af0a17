#include "cups/job_delivery.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <cups/backend.h>

#include "delivery/attempt_outcome.h"
#include "printer/ble_printer.h"

namespace quill::cups_backend {

namespace {

using delivery::NextStep;
using delivery::nextStepAfter;

// Keeps the printer object's one line for the message CUPS shows.
class LineCatcher final : public platform::Streams {
public:
    void writeOut(std::string_view bytes) override { line.assign(bytes); }
    void writeErr(std::string_view bytes) override { line.assign(bytes); }
    std::string text() const { return line.ends_with('\n') ? line.substr(0, line.size() - 1) : line; }

private:
    std::string line;
};

struct Attempt {
    int status;
    std::int64_t bytesHandedOver;
    std::string line;
};

Attempt attempt(const printer::PrinterTarget& target, const std::vector<std::uint8_t>& bytes,
                const PlatformFactory& makePlatform, std::function<void()> reached) {
    LineCatcher catcher;
    auto host = makePlatform();
    printer::BLEPrinter printer(*host, catcher, target, bytes,
                                printer::RunLimits{printer::kDefaultTimeout, kStallSeconds});
    printer.onFirstByte(std::move(reached));
    const int status = printer.run();
    return {status, printer.bytesHandedOver(), catcher.text()};
}

std::string seconds(double value) { return std::to_string(static_cast<int>(value)) + " s"; }

}  // namespace

int deliverJob(const printer::PrinterTarget& target, const std::vector<std::uint8_t>& bytes,
               platform::Streams& cupsLines, const PlatformFactory& makePlatform, Pause& pause) {
    auto say = [&](std::string_view prefix, const std::string& text) {
        cupsLines.writeErr(std::string(prefix) + text + "\n");
    };
    const std::string total = std::to_string(bytes.size());
    // The connecting-to-device reason: set while the printer is sought,
    // linked or waited for, cleared once the job is under way or over.
    bool connecting = false;
    auto showConnecting = [&](bool now) {
        if (now != connecting) say("STATE: ", now ? "+connecting-to-device" : "-connecting-to-device");
        connecting = now;
    };
    double nextWait = kFirstWaitSeconds;
    int sentAgain = 0;

    for (;;) {
        showConnecting(true);
        say("INFO: ", "Connecting to " + target.label + ".");
        const Attempt result = attempt(target, bytes, makePlatform, [&] {
            showConnecting(false);
            say("INFO: ", "Sending " + total + " bytes to " + target.label + ".");
        });
        const NextStep next = nextStepAfter(result.status, result.bytesHandedOver);
        switch (next) {
            case NextStep::Done:
                showConnecting(false);
                say("INFO: ", result.line);
                return CUPS_BACKEND_OK;
            case NextStep::Stopped:
                showConnecting(false);
                say("INFO: ", "Stopped; the link to the printer is dropped.");
                return result.status;
            case NextStep::GiveUp:
                showConnecting(false);
                say("ERROR: ", result.line);
                return CUPS_BACKEND_FAILED;
            case NextStep::SendAgainWhole:
                if (sentAgain == kMostSendsAgain) {
                    showConnecting(false);
                    say("ERROR: ", "The job was cut short " + std::to_string(sentAgain + 1) +
                                       " times; giving up. Last: " + result.line);
                    return CUPS_BACKEND_FAILED;
                }
                ++sentAgain;
                say("WARNING: ", "Part of the job (" + std::to_string(result.bytesHandedOver) + " of " + total +
                                     " bytes) went out before: " + result.line +
                                     " The whole job will be sent again once the printer is back.");
                nextWait = kFirstWaitSeconds;
                break;
            case NextStep::WaitForPrinter:
                showConnecting(true);
                say("INFO: ", "Waiting for the printer: " + result.line + " Trying again in " + seconds(nextWait) +
                                  ".");
                break;
        }
        if (const int signal = pause.wait(nextWait); signal != 0) {
            showConnecting(false);
            say("INFO: ", "Stopped while waiting for the printer.");
            return printer::kStatusSignalBase + signal;
        }
        if (next == NextStep::WaitForPrinter) nextWait = std::min(nextWait * 2, kLongestWaitSeconds);
    }
}

}  // namespace quill::cups_backend
