/*
 * Carries a job to its printer through a loop of attempts. Each attempt builds a new platform and
 * printer object, runs it to its end and returns its status, the bytes handed over and its last
 * line; from these the loop ends the delivery, sends the whole job again or waits for the printer.
 * Two callbacks given to the printer object share the loop's locals, so what is told during an
 * attempt and between attempts goes through one record of the printer's state.
 */
#include "delivery/job_delivery.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "delivery/attempt_outcome.h"
#include "delivery/delivery_messages.h"
#include "platform/loop.h"
#include "printer/ble_printer.h"

namespace quill::delivery {

namespace {

// Keeps the printer object's one line for the events.
class LineCatcher final : public platform::Streams {
public:
    // Each write replaces the one before, so the last write to either stream is what remains.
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
                const PlatformFactory& makePlatform, std::function<void(std::int64_t)> handedOver,
                std::optional<drivers::StatusLanguage> language,
                std::function<void(const drivers::PrinterCondition&)> answered) {
    // The printer object works with the host and the catcher, so both are declared before it and
    // destroyed after it.
    LineCatcher catcher;
    auto host = makePlatform();
    printer::BLEPrinter printer(*host, catcher, target, bytes,
                                printer::RunLimits{printer::kDefaultTimeout, kStallSeconds});
    printer.onHandedOver(std::move(handedOver));
    if (language && target.asksStatus) printer.askStatus(*language, std::move(answered));
    const int status = printer.run();
    return {status, printer.bytesHandedOver(), catcher.text()};
}

// The one thing a delivery learns of the printer: whether it can be reached.
PrinterStatus unreachable() {
    PrinterStatus status;
    status.offline = true;
    return status;
}

}  // namespace

Outcome deliverJob(const printer::PrinterTarget& target, const std::vector<std::uint8_t>& bytes,
                   DeliveryEvents& events, const PlatformFactory& makePlatform, Pause& pause,
                   std::optional<drivers::StatusLanguage> language) {
    const auto total = static_cast<std::int64_t>(bytes.size());
    // What the events last said of the printer. Once the delivery ends
    // nothing watches the printer, so what they said is taken back.
    PrinterStatus told;
    auto tell = [&](const PrinterStatus& now) {
        // A state equal to the last one told is dropped, so clearing it at the end sends nothing
        // if the events already hold the default state.
        if (now == told) return;
        told = now;
        events.printerStatusChanged(now);
    };
    auto stop = [&](int signal, bool whileWaiting) {
        tell({});
        events.stopped({signal, whileWaiting});
        return Outcome{Outcome::End::Stopped, signal};
    };
    auto fail = [&](const std::string& reason, bool retriable) {
        tell({});
        events.failed({reason, retriable});
        return Outcome{Outcome::End::Failed, 0};
    };
    // What the printer last said of itself on the present link.
    PrinterStatus heard;
    // From the start, and from a cut, until the next first byte.
    bool looking = false;
    double nextWait = kFirstWaitSeconds;
    int sentAgain = 0;

    for (int number = 1;; ++number) {
        // An attempt that hands over no byte leaves `looking` set, so the next one tells
        // connecting but not a new search.
        if (!looking) {
            looking = true;
            events.lookingForPrinter({target.label});
        }
        events.connecting({target.label, number});
        // A state heard on the last link must not be told for this one; without an answer the
        // first byte tells the default state, which lifts an earlier offline.
        heard = {};
        const Attempt result = attempt(
            target, bytes, makePlatform,
            [&](std::int64_t sent) {
                if (looking) {
                    looking = false;
                    tell(heard);
                    events.firstByteOut({target.label, total});
                }
                events.partSent({sent, total});
            },
            language,
            [&](const drivers::PrinterCondition& condition) {
                heard = PrinterStatus::reported(condition);
                events.printerReported(heard);
                tell(heard);
            });
        const NextStep next = nextStepAfter(result.status, result.bytesHandedOver);
        switch (next) {
            case NextStep::Done:
                tell({});
                events.delivered({result.line});
                return Outcome{Outcome::End::Delivered, 0};
            case NextStep::Stopped:
                return stop(result.status - printer::kStatusSignalBase, false);
            case NextStep::GiveUp:
                return fail(result.line, false);
            case NextStep::SendAgainWhole:
                // With a limit of 5, the sixth cut fails the delivery and gives 6 as the count;
                // waits for an unreachable printer in between do not reset it.
                if (sentAgain == kMostSendsAgain) return fail(cutTooOftenReason(sentAgain + 1, result.line), true);
                ++sentAgain;
                nextWait = kFirstWaitSeconds;
                events.waiting({result.line, nextWait, result.bytesHandedOver, total});
                break;
            case NextStep::WaitForPrinter:
                events.waiting({result.line, nextWait, 0, total});
                break;
        }
        tell(unreachable());
        if (const int signal = pause.wait(nextWait); signal != 0) return stop(signal, true);
        // Doubled after the wait, so the event named the wait really used: 2, 4, 8, 16, then 30
        // instead of 32. A cut starts again from 2.
        if (next == NextStep::WaitForPrinter) nextWait = std::min(nextWait * 2, kLongestWaitSeconds);
    }
}

}  // namespace quill::delivery
