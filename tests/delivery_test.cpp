// A delivery across attempts: what follows each attempt of the printer
// object, and the events a front end is told on the main paths, on the
// simulated stack.

#include "delivery/job_delivery.h"

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "delivery/attempt_outcome.h"
#include "delivery/delivery_events.h"
#include "platform/sim/sim_stack.h"
#include "printer/ble_printer.h"
#include "tests/case_name.h"
#include "tests/status_writes.h"
#include "tests/delivery_bench.h"

namespace quill::delivery {

// Found by argument-dependent lookup, so it lives beside NextStep.
void PrintTo(NextStep step, std::ostream* os);
void PrintTo(NextStep step, std::ostream* os) {
    constexpr const char* kNames[] = {"Done", "WaitForPrinter", "SendAgainWhole", "GiveUp", "Stopped"};
    *os << kNames[static_cast<int>(step)];
}

namespace {

using testing_support::caseName;

// ---------------------------------------------------------------- after an attempt

struct StepCase {
    const char* what;
    int status;
    NextStep nothingSent;  // no byte handed over
    NextStep partSent;     // some bytes handed over
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.what; }

class AfterAnAttempt : public ::testing::TestWithParam<StepCase> {};

TEST_P(AfterAnAttempt, Table) {
    const auto& c = GetParam();
    EXPECT_EQ(nextStepAfter(c.status, 0), c.nothingSent) << "status " << c.status << ", nothing sent";
    for (std::int64_t sent : {std::int64_t{1}, std::int64_t{4096}}) {
        EXPECT_EQ(nextStepAfter(c.status, sent), c.partSent) << "status " << c.status << ", " << sent << " sent";
    }
}

constexpr auto kWait = NextStep::WaitForPrinter;
constexpr auto kAgain = NextStep::SendAgainWhole;

// Part of the job may have printed whenever bytes went out, whatever ended
// the link: the job then goes again whole, and counts towards the cap.
INSTANTIATE_TEST_SUITE_P(
    Cases, AfterAnAttempt,
    ::testing::Values(StepCase{"delivered", 0, NextStep::Done, NextStep::Done},
                      StepCase{"timed out or stalled", 2, kWait, kAgain},
                      StepCase{"adapter unavailable", 3, kWait, kAgain},
                      StepCase{"connection failed", 4, kWait, kAgain},
                      StepCase{"link lost", 5, kWait, kAgain},
                      StepCase{"service discovery failed", 6, kWait, kAgain},
                      StepCase{"characteristic discovery failed", 7, kWait, kAgain},
                      StepCase{"write rejected", 8, NextStep::GiveUp, NextStep::GiveUp},
                      StepCase{"unforeseen", 1, NextStep::GiveUp, NextStep::GiveUp},
                      StepCase{"SIGINT", 130, NextStep::Stopped, NextStep::Stopped},
                      StepCase{"SIGTERM", 143, NextStep::Stopped, NextStep::Stopped}),
    caseName<StepCase>);

// ---------------------------------------------------------------- the events

// The events as lines, a run of parts sent as its last.
class EventLog final : public DeliveryEvents {
public:
    void lookingForPrinter(const LookingForPrinter& e) override { add("looking for " + e.printer); }
    void connecting(const Connecting& e) override { add("connecting to " + e.printer + ", attempt " + n(e.attempt)); }
    void waiting(const Waiting& e) override {
        add("waiting " + n(static_cast<int>(e.seconds)) + " s, " + n(e.bytesSent) + " of " + n(e.totalBytes) +
            " sent: " + e.reason);
    }
    void firstByteOut(const FirstByteOut& e) override { add("first byte of " + n(e.totalBytes) + " to " + e.printer); }
    void partSent(const PartSent& e) override {
        if (!lines.empty() && lines.back().starts_with("sent ")) lines.pop_back();
        add("sent " + n(e.bytesSent) + " of " + n(e.totalBytes));
    }
    void printerStatusChanged(const PrinterStatus& s) override {
        add(s == PrinterStatus{}  ? "status none"
            : s.offline           ? "status offline"
            : s.mediaEmpty        ? "status media empty"
                                  : "status other");
    }
    void printerReported(const PrinterStatus& s) override {
        add(s.mediaEmpty || s.coverOpen || s.other ? "printer not ready" : "printer ready");
    }
    void delivered(const Delivered& e) override { add("delivered: " + e.line); }
    void failed(const Failed& e) override { add((e.retriable ? "failed, retriable: " : "failed: ") + e.reason); }
    void stopped(const Stopped& e) override {
        add("stopped by " + n(e.signal) + (e.whileWaiting ? " while waiting" : " during an attempt"));
    }
    std::vector<std::string> lines;

private:
    template <typename Number>
    static std::string n(Number value) {
        return std::to_string(value);
    }
    void add(std::string line) { lines.push_back(std::move(line)); }
};

std::string outcomeText(const Outcome& o) {
    switch (o.end) {
        case Outcome::End::Delivered:
            return "delivered";
        case Outcome::End::Failed:
            return "failed";
        case Outcome::End::Stopped:
            return "stopped by " + std::to_string(o.signal);
    }
    return "?";
}

const std::string kLooking = "looking for AA:BB:CC:DD:EE:FF";
const std::string kFirstByte = "first byte of 200 to AA:BB:CC:DD:EE:FF";
const std::string kAllSent = "sent 200 of 200";
const std::string kOffline = "status offline";
const std::string kNone = "status none";
const std::string kAway = "Timed out finding or writing to AA:BB:CC:DD:EE:FF.";
const std::string kCut = "Printer disconnected before the write completed: Connection timed out";

std::string attempt(int number) { return "connecting to AA:BB:CC:DD:EE:FF, attempt " + std::to_string(number); }
std::string confirmed() {
    return "delivered: BLE write confirmed by Kitchen Printer via " + printer::preferredCharacteristic.toString() + ".";
}

using Script = std::function<void(sim::SimStack&, sim::SimPeripheral&, testing_support::SimPause&)>;

struct EventsCase {
    const char* what;
    Script script;
    std::vector<std::string> events;
    std::string outcome;
};

void PrintTo(const EventsCase& c, std::ostream* os) { *os << c.what; }

class Events : public testing_support::DeliveryBench, public ::testing::WithParamInterface<EventsCase> {
protected:
    Outcome deliver() { return deliverJob(target(), job, log, platforms(), pause); }
    EventLog log;
};

// The offline status is told once when the printer cannot be reached, and
// taken back as bytes move again or as the delivery ends.
TEST_P(Events, Table) {
    const auto& c = GetParam();
    c.script(stack, *printer, pause);
    EXPECT_EQ(outcomeText(deliver()), c.outcome);
    EXPECT_EQ(log.lines, c.events);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Events,
    ::testing::Values(
        EventsCase{"delivered first try", [](auto&, auto&, auto&) {},
                   {kLooking, attempt(1), kFirstByte, kAllSent, confirmed()}, "delivered"},
        // Attempts end at 15 s and 32 s; the printer is back during the
        // second wait.
        EventsCase{"printer away then back",
                   [](sim::SimStack& s, sim::SimPeripheral& p, auto&) {
                       p.advertising = false;
                       s.simLoop().after(34.0, [&p] { p.advertising = true; });
                   },
                   {kLooking, attempt(1), "waiting 2 s, 0 of 200 sent: " + kAway, kOffline, attempt(2),
                    "waiting 4 s, 0 of 200 sent: " + kAway, attempt(3), kNone, kFirstByte, kAllSent, confirmed()},
                   "delivered"},
        EventsCase{"link lost part-way, sent again whole",
                   [](auto&, sim::SimPeripheral& p, auto&) {
                       p.afterWrite = [&p, cut = false](std::size_t index) mutable {
                           if (index == 2 && !std::exchange(cut, true)) {
                               p.dropLink(platform::Error{"Connection timed out"});
                           }
                       };
                   },
                   {kLooking, attempt(1), kFirstByte, "sent 60 of 200", "waiting 2 s, 60 of 200 sent: " + kCut,
                    kOffline, kLooking, attempt(2), kNone, kFirstByte, kAllSent, confirmed()},
                   "delivered"},
        EventsCase{"write refused",
                   [](auto&, sim::SimPeripheral& p, auto&) {
                       p.writeErrors = {{3, platform::Error{"Write not permitted"}}};
                   },
                   {kLooking, attempt(1), kFirstByte, "sent 80 of 200",
                    "failed: Bluetooth printer rejected the write: Write not permitted"},
                   "failed"},
        EventsCase{"stopped while waiting",
                   [](auto&, sim::SimPeripheral& p, testing_support::SimPause& pause) {
                       p.advertising = false;
                       pause.stopOnWait = 1;
                   },
                   {kLooking, attempt(1), "waiting 2 s, 0 of 200 sent: " + kAway, kOffline, kNone,
                    "stopped by 15 while waiting"},
                   "stopped by 15"},
        EventsCase{"stopped mid-job",
                   [](sim::SimStack& s, sim::SimPeripheral& p, auto&) {
                       p.answersWrites = false;
                       s.simLoop().after(0.05, [&s] { s.simLoop().requestStop(2); });
                   },
                   {kLooking, attempt(1), kFirstByte, "sent 20 of 200", "stopped by 2 during an attempt"},
                   "stopped by 2"}),
    caseName<EventsCase>);

// A printer that cuts every copy: the job fails after the last send again,
// and might yet get through later.
TEST_F(Events, CutEveryTimeFailsRetriably) {
    printer->afterWrite = [p = printer.get()](std::size_t index) {
        if (index % 3 == 2) p->dropLink(platform::Error{"Connection timed out"});
    };
    EXPECT_EQ(outcomeText(deliver()), "failed");
    EXPECT_EQ(attempts, kMostSendsAgain + 1);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.back(), "failed, retriable: The job was cut short 6 times; giving up. Last: " + kCut);
}

// A queue's rate (the device URI's rate=) paces its job's writes: the 200
// bytes at 400 bytes/s take about half a second where unpaced they take no time.
TEST_F(Events, RateInTheDeviceUriPacesTheJob) {
    auto paced = std::get<printer::PrinterTarget>(targetFromDeviceUri("quillpost://aabbccddeeff?rate=400"));
    EXPECT_EQ(outcomeText(deliverJob(paced, job, log, platforms(), pause)), "delivered");
    ASSERT_GT(stack.writes().size(), 1u);
    const double span = stack.writes().back().at - stack.writes().front().at;
    EXPECT_GE(span, (200.0 - static_cast<double>(stack.writes().back().bytes.size())) / 400.0 - 1e-3);
    EXPECT_EQ(printer->received(), job);
}

// What the printer says of itself comes before the status it makes, is not
// taken back by the job's first byte (paper nearly out still prints), and
// is taken back once the delivery ends.
TEST_F(Events, WhatThePrinterReportsShowsUntilTheEnd) {
    printer->answers = [](const std::vector<std::uint8_t>& bytes) -> std::vector<std::uint8_t> {
        if (!testing_support::asksStatus(bytes, drivers::StatusLanguage::EscPos)) return {};
        return {0x12, 0x12, 0x1E};  // the roll sensor: near its end
    };
    EXPECT_EQ(outcomeText(deliverJob(target(), job, log, platforms(), pause, drivers::StatusLanguage::EscPos)),
              "delivered");
    EXPECT_EQ(log.lines, (std::vector<std::string>{kLooking, attempt(1), "printer ready", "status other", kFirstByte,
                                                   kAllSent, kNone, confirmed()}));
}

}  // namespace
}  // namespace quill::delivery
