// The printer object on the simulated stack: outcomes, races, late events,
// chunking and flow control, each run checked for its one line on one stream.

#include "printer/ble_printer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/sim_stack.h"
#include "tests/status_writes.h"

namespace quill::printer {
namespace {

using platform::Error;
using platform::kPropertyWrite;
using platform::kPropertyWriteWithoutResponse;
using platform::Uuid;
using platform::WriteType;
using sim::SimCharacteristic;
using sim::SimPeripheral;
using sim::SimService;
using sim::SimStack;

constexpr std::uint32_t kBoth = kPropertyWrite | kPropertyWriteWithoutResponse;
const std::string kPreferredText = "49535343-8841-43F4-A8D4-ECBE34729BB3";

struct Line {
    bool toErr = false;
    std::string text;
    double at = 0.0;
};

class Lines final : public platform::Streams {
public:
    explicit Lines(sim::SimLoop& loop) : loop_(loop) {}
    void writeOut(std::string_view bytes) override { add(false, bytes); }
    void writeErr(std::string_view bytes) override { add(true, bytes); }
    std::vector<Line> all;
    std::function<void()> onLine;

private:
    void add(bool toErr, std::string_view bytes) {
        all.push_back(Line{toErr, std::string(bytes), loop_.now()});
        if (onLine) onLine();
    }
    sim::SimLoop& loop_;
};

std::shared_ptr<SimCharacteristic> characteristic(Uuid uuid, std::uint32_t properties) {
    return std::make_shared<SimCharacteristic>(uuid, properties);
}
std::shared_ptr<SimService> service(Uuid uuid, std::vector<std::shared_ptr<SimCharacteristic>> list) {
    return std::make_shared<SimService>(uuid, std::move(list));
}
Uuid shortUuid(std::uint32_t value) { return Uuid::fromShort(value); }

std::vector<std::uint8_t> bytesOf(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
    return out;
}

// Names the instances of a table after its rows.
struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& row) const {
        return row.param.name;
    }
};

struct Outcome {
    int status = -1;
    std::string line;  // without its newline
    double endedAt = 0.0;
    double lineAt = 0.0;
};

// One run: the stack, the streams and the printer object, with the checks
// every run must pass.
struct Rig {
    SimStack stack;
    Lines lines{stack.simLoop()};
    std::unique_ptr<BLEPrinter> printer;

    sim::SimLoop& loop() { return stack.simLoop(); }

    // A printer that offers the preferred characteristic with `properties`.
    std::shared_ptr<SimPeripheral> addPrinter(const std::optional<std::string>& name = "Kitchen Printer",
                                              std::uint32_t properties = kPropertyWrite, std::string id = {}) {
        if (id.empty()) id = name.value_or("unnamed");
        auto p = stack.addPeripheral(name, id);
        p->serviceList = {{service(preferredService, {characteristic(preferredCharacteristic, properties)})}};
        return p;
    }

    void start(const std::string& target, std::vector<std::uint8_t> payload, double timeout = kDefaultTimeout) {
        printer = std::make_unique<BLEPrinter>(stack, lines, target, std::move(payload), timeout);
    }

    void start(PrinterTarget target, std::vector<std::uint8_t> payload, RunLimits limits) {
        printer = std::make_unique<BLEPrinter>(stack, lines, std::move(target), std::move(payload), limits);
    }

    Outcome run(const std::string& target, std::vector<std::uint8_t> payload, double timeout = kDefaultTimeout) {
        start(target, std::move(payload), timeout);
        return finishRun();
    }

    Outcome finishRun() {
        Outcome o;
        o.status = printer->run();
        o.endedAt = loop().now();
        // Late events and timers reach the object after its outcome; none may
        // print a second line or change anything.
        for (int i = 0; i < 100; ++i) loop().runSlice(0.05);

        EXPECT_EQ(lines.all.size(), 1u) << "a run writes exactly one line";
        EXPECT_NE(o.status, 1);
        if (lines.all.empty()) return o;
        const Line& line = lines.all.front();
        EXPECT_EQ(line.toErr, o.status != 0) << "status 0 on standard output, others on standard error";
        EXPECT_FALSE(line.text.empty());
        if (!line.text.empty()) {
            EXPECT_EQ(line.text.back(), '\n');
            o.line = line.text.substr(0, line.text.size() - 1);
        }
        EXPECT_EQ(o.line.find('\n'), std::string::npos);
        o.lineAt = line.at;
        return o;
    }

    std::size_t count(const std::string& request) const {
        auto r = stack.requests();
        return static_cast<std::size_t>(std::count(r.begin(), r.end(), request));
    }
};

// ---------------------------------------------------------------- outcomes

struct OutcomeCase {
    const char* name;
    std::size_t payloadSize;
    std::function<void(Rig&, SimPeripheral&)> script;
    int status;
    std::string line;
    bool cancels;  // the stored peripheral's link is dropped by the outcome
};

class Outcomes : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(Outcomes, StatusLineStreamAndCancel) {
    const auto& c = GetParam();
    Rig rig;
    auto p = rig.addPrinter();
    c.script(rig, *p);
    auto o = rig.run("kitchen", bytesOf(c.payloadSize));

    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.line, c.line);
    // Only a delivered job may leave its link to the next run.
    const std::string cancel = "cancel " + p->id() + (c.status == 0 ? ", delivered" : "");
    EXPECT_EQ(rig.count(cancel), c.cancels ? 1u : 0u);
    if (c.cancels) {
        EXPECT_EQ(rig.stack.requests().back(), cancel);
    }
}

void nothing(Rig&, SimPeripheral&) {}
void offerPreferred(SimPeripheral& p, std::uint32_t properties) {
    p.serviceList = {{service(preferredService, {characteristic(preferredCharacteristic, properties)})}};
}

INSTANTIATE_TEST_SUITE_P(
    Table, Outcomes,
    ::testing::Values(
        OutcomeCase{"ProbeReportsReady", 0, nothing, 0,
                    "BLE printer ready: Kitchen Printer via " + kPreferredText + ".", true},
        OutcomeCase{"WithResponseConfirmed", 100, nothing, 0,
                    "BLE write confirmed by Kitchen Printer via " + kPreferredText + ".", true},
        OutcomeCase{"WithoutResponseAccepted", 100, [](Rig&, SimPeripheral& p) { offerPreferred(p, kBoth); }, 0,
                    "BLE write accepted by Kitchen Printer via " + kPreferredText + ".", true},
        OutcomeCase{"UnnamedPeripheralShowsTargetName", 0,
                    [](Rig&, SimPeripheral& p) { p.deviceName.reset(); }, 0,
                    "BLE printer ready: kitchen via " + kPreferredText + ".", true},
        OutcomeCase{"ControlCharactersInNameStayOnOneLine", 0,
                    [](Rig&, SimPeripheral& p) { p.deviceName = "Kitchen\nPrinter\x1b"; }, 0,
                    "BLE printer ready: Kitchen\uFFFDPrinter\uFFFD via " + kPreferredText + ".", true},
        OutcomeCase{"NoMatchTimesOutWithoutCancel", 10,
                    [](Rig&, SimPeripheral& p) {
                        p.deviceName = "Office";
                        p.advertisement.clear();
                    },
                    2, "Timed out finding or writing to kitchen.", false},
        OutcomeCase{"TimeoutWhileConnectingCancels", 10,
                    [](Rig&, SimPeripheral& p) { p.answersConnect = false; }, 2,
                    "Timed out finding or writing to kitchen.", true},
        OutcomeCase{"EmptyServiceListTimesOut", 10,
                    [](Rig&, SimPeripheral& p) { p.serviceList = std::vector<std::shared_ptr<SimService>>{}; }, 2,
                    "Timed out finding or writing to kitchen.", true},
        OutcomeCase{"NoWriteConfirmationTimesOut", 10,
                    [](Rig&, SimPeripheral& p) { p.answersWrites = false; }, 2,
                    "Timed out finding or writing to kitchen.", true},
        OutcomeCase{"AdapterPoweredOff", 10,
                    [](Rig& r, SimPeripheral&) { r.stack.adapterState = platform::kStatePoweredOff; }, 3,
                    "Bluetooth is unavailable (state 4).", false},
        OutcomeCase{"AdapterUnauthorized", 10, [](Rig& r, SimPeripheral&) { r.stack.adapterState = 3; }, 3,
                    "Bluetooth is unavailable (state 3).", false},
        OutcomeCase{"AdapterStateUnknownToUs", 10, [](Rig& r, SimPeripheral&) { r.stack.adapterState = 17; }, 3,
                    "Bluetooth is unavailable (state 17).", false},
        OutcomeCase{"AdapterResettingThenOff", 10,
                    [](Rig& r, SimPeripheral&) {
                        r.stack.adapterState = platform::kStateResetting;
                        r.stack.changeAdapterState(2.0, platform::kStateUnsupported);
                    },
                    3, "Bluetooth is unavailable (state 2).", false},
        OutcomeCase{"ConnectFails", 10,
                    [](Rig&, SimPeripheral& p) { p.connectFailure = Error{"Connection refused"}; }, 4,
                    "Could not connect to Kitchen Printer: Connection refused", true},
        OutcomeCase{"ConnectFailsUnnamedWithoutError", 10,
                    [](Rig&, SimPeripheral& p) {
                        p.deviceName.reset();
                        p.connectFailure.emplace();
                    },
                    4, "Could not connect to kitchen: unknown error", true},
        OutcomeCase{"LinkLostWhileWriting", 10,
                    [](Rig& r, SimPeripheral& p) {
                        p.answersWrites = false;
                        r.loop().after(1.0, [&p] { p.dropLink(Error{"Connection timed out"}); });
                    },
                    5, "Printer disconnected before the write completed: Connection timed out", true},
        OutcomeCase{"LinkLostWhileConnectingWithoutError", 10,
                    [](Rig& r, SimPeripheral& p) {
                        p.answersConnect = false;
                        r.loop().after(1.0, [&p] { p.dropLink(std::nullopt); });
                    },
                    5, "Printer disconnected before the write completed: unknown error", true},
        OutcomeCase{"ServiceDiscoveryFails", 10,
                    [](Rig&, SimPeripheral& p) { p.servicesError = Error{"Attribute not found"}; }, 6,
                    "Service discovery failed: Attribute not found", true},
        OutcomeCase{"ServicesAbsent", 10, [](Rig&, SimPeripheral& p) { p.serviceList.reset(); }, 6,
                    "Printer exposed no Bluetooth services.", true},
        OutcomeCase{"CharacteristicDiscoveryFails", 10,
                    [](Rig&, SimPeripheral& p) {
                        (*p.serviceList)[0]->discoveryError = Error{"Insufficient authentication"};
                    },
                    7, "Characteristic discovery failed: Insufficient authentication", true},
        OutcomeCase{"CharacteristicDiscoveryFailsAfterTheChoice", 10,
                    [](Rig&, SimPeripheral& p) {
                        p.answersWrites = false;
                        auto late = service(shortUuid(0x180A), {});
                        late->discoveryError = Error{"Unlikely error"};
                        late->discoveryDelay = 1.0;
                        p.serviceList->push_back(late);
                    },
                    7, "Characteristic discovery failed: Unlikely error", true},
        OutcomeCase{"WriteRejected", 100,
                    [](Rig&, SimPeripheral& p) { p.writeErrors = {{0, Error{"Write not permitted"}}}; }, 8,
                    "Bluetooth printer rejected the write: Write not permitted", true},
        OutcomeCase{"RejectionTextStaysOnOneLine", 100,
                    [](Rig&, SimPeripheral& p) { p.writeErrors = {{0, Error{"Write\r\nnot permitted"}}}; }, 8,
                    "Bluetooth printer rejected the write: Write\uFFFD\uFFFDnot permitted", true}),
    CaseName());

// The conversation of a whole run, request by request, with the bytes that
// reached the printer.
TEST(Conversation, WithResponseOneChunkInFlightUntilTheLastConfirmation) {
    Rig rig;
    auto p = rig.addPrinter();
    p->maxWithResponse = 182;
    const auto payload = bytesOf(500);
    auto o = rig.run("kitchen", payload);

    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(rig.stack.requests(),
              (std::vector<std::string>{"scan", "stopScan", "connect Kitchen Printer",
                                        "discoverServices Kitchen Printer",
                                        "discoverCharacteristics 49535343-FE7D-4AE5-8FA9-9FAFD205E455",
                                        "write 182 with response", "write 182 with response",
                                        "write 136 with response", "cancel Kitchen Printer, delivered"}));
    EXPECT_EQ(p->received(), payload);
    const auto& writes = rig.stack.writes();
    ASSERT_EQ(writes.size(), 3u);
    // Each chunk waits for the confirmation of the one before.
    EXPECT_GE(writes[1].at, writes[0].at + rig.stack.latency);
    EXPECT_GE(writes[2].at, writes[1].at + rig.stack.latency);
    EXPECT_GE(o.lineAt, writes[2].at + rig.stack.latency);
    EXPECT_TRUE(std::all_of(writes.begin(), writes.end(), [](const sim::Write& w) {
        return w.type == WriteType::WithResponse && w.characteristic == kPreferredText;
    }));
}

TEST(Conversation, NoByteGoesOutAfterTheOutcome) {
    // A failing service is reported just before the preferred one: the run
    // has ended with 7 when the preferred characteristic is chosen, on a
    // link that, as with BlueZ, stays up a while after it was cancelled.
    Rig rig;
    auto p = rig.addPrinter();
    p->cancelTakes = 2.0;
    auto failing = service(shortUuid(0x180A), {});
    failing->discoveryError = Error{"Unlikely error"};
    p->serviceList->insert(p->serviceList->begin(), failing);
    (*p->serviceList)[1]->discoveryDelay = 0.002;
    auto o = rig.run("kitchen", bytesOf(100));

    EXPECT_EQ(o.status, 7);
    EXPECT_EQ(o.line, "Characteristic discovery failed: Unlikely error");
    EXPECT_EQ(rig.count("discoverCharacteristics 49535343-FE7D-4AE5-8FA9-9FAFD205E455"), 1u);
    EXPECT_TRUE(rig.stack.writes().empty());
    EXPECT_TRUE(p->received().empty());
}

TEST(Conversation, ProbeWritesNothingAndAsksNothingOfTheLink) {
    Rig rig;
    rig.addPrinter("Kitchen Printer", kBoth);
    auto o = rig.run("kitchen", {});
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(rig.stack.writes().empty());
    EXPECT_EQ(rig.stack.requests().back(), "cancel Kitchen Printer, delivered");
    EXPECT_EQ(rig.stack.queries(""), 0u);
}

// ---------------------------------------------------------------- chunking

struct ChunkCase {
    const char* name;
    std::size_t payloadSize;
    std::int64_t reportedMaximum;
    std::vector<std::size_t> chunks;
};

class Chunking : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(Chunking, ChunksFollowTheReportedMaximumWithAFloorOf20) {
    const auto& c = GetParam();
    for (bool withoutResponse : {false, true}) {
        SCOPED_TRACE(withoutResponse ? "without response" : "with response");
        Rig rig;
        auto p = rig.addPrinter("Kitchen Printer", withoutResponse ? kBoth : kPropertyWrite);
        p->maxWithResponse = withoutResponse ? 1 : c.reportedMaximum;
        p->maxWithoutResponse = withoutResponse ? c.reportedMaximum : 1;
        const auto payload = bytesOf(c.payloadSize);
        auto o = rig.run("kitchen", payload);

        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(rig.stack.chunkSizes(), c.chunks);
        EXPECT_EQ(p->received(), payload);
        const auto expected = withoutResponse ? WriteType::WithoutResponse : WriteType::WithResponse;
        for (const auto& w : rig.stack.writes()) EXPECT_EQ(w.type, expected);
    }
}

std::vector<std::size_t> repeat(std::size_t size, std::size_t times) { return std::vector<std::size_t>(times, size); }

INSTANTIATE_TEST_SUITE_P(
    Table, Chunking,
    ::testing::Values(ChunkCase{"WorkedExample", 500, 182, {182, 182, 136}},
                      ChunkCase{"MaximumOf20", 500, 20, repeat(20, 25)},
                      ChunkCase{"MaximumOfZeroTakesTheFloor", 500, 0, repeat(20, 25)},
                      ChunkCase{"NegativeMaximumTakesTheFloor", 45, -1, {20, 20, 5}},
                      ChunkCase{"MaximumOf21", 50, 21, {21, 21, 8}},
                      ChunkCase{"LastChunkFull", 63, 21, {21, 21, 21}},
                      ChunkCase{"OneByte", 1, 182, {1}},
                      ChunkCase{"HugeMaximum", 30, std::numeric_limits<std::int64_t>::max(), {30}}),
    CaseName());

// ---------------------------------------------------------------- flow control

TEST(FlowControl, BurstStopsWhenTheStackIsFullAndResumesWithAFreshMaximum) {
    Rig rig;
    auto p = rig.addPrinter("Kitchen Printer", kBoth);
    p->queueCapacity = 3;
    p->drainEach = 0.01;
    // The link's maximum grows once the first burst is under way.
    p->afterWrite = [&p = *p](std::size_t n) {
        if (n == 1) p.maxWithoutResponse = 50;
    };
    const auto payload = bytesOf(200);
    auto o = rig.run("kitchen", payload);

    EXPECT_EQ(o.status, 0);
    // 3 chunks of 20 fill the queue mid-burst; every later burst asks again.
    EXPECT_EQ(rig.stack.chunkSizes(), (std::vector<std::size_t>{20, 20, 20, 50, 50, 40}));
    EXPECT_EQ(p->received(), payload);
    EXPECT_GE(rig.stack.queries("can send: no"), 1u);
    EXPECT_EQ(rig.stack.queries("maximum"), 4u) << "one question per burst, not per chunk";
}

TEST(FlowControl, StackNotReadyBeforeTheFirstChunkWritesNothingUntilReady) {
    Rig rig;
    auto p = rig.addPrinter("Kitchen Printer", kBoth);
    p->queueCapacity = 0;
    rig.loop().after(2.0, [&p = *p] { p.setQueueCapacity(100); });
    const auto payload = bytesOf(100);
    auto o = rig.run("kitchen", payload);

    EXPECT_EQ(o.status, 0);
    ASSERT_FALSE(rig.stack.writes().empty());
    EXPECT_GE(rig.stack.writes().front().at, 2.0);
    EXPECT_EQ(p->received(), payload);
    EXPECT_GE(o.lineAt, rig.stack.writes().back().at + 0.4);
}

TEST(FlowControl, ReadyEventsAfterTheLastChunkPrintOneLine) {
    Rig rig;
    auto p = rig.addPrinter("Kitchen Printer", kBoth);
    // Three stray readiness events during the settle delay: each settles
    // anew, and the first settle to end decides.
    p->afterWrite = [&rig, p](std::size_t) {
        for (double at : {0.1, 0.2, 0.3}) {
            rig.loop().after(at, [p] { p->delegate()->peripheralIsReadyToSendWriteWithoutResponse(p); });
        }
    };
    auto o = rig.run("kitchen", bytesOf(10));
    EXPECT_EQ(o.status, 0);
    ASSERT_EQ(rig.stack.writes().size(), 1u);
    EXPECT_DOUBLE_EQ(o.lineAt, rig.stack.writes().front().at + 0.4);
}

TEST(FlowControl, ReadyEventBeforeAnyChoiceDoesNothing) {
    Rig rig;
    auto p = rig.addPrinter("Kitchen Printer", kBoth);
    p->serviceList = std::vector<std::shared_ptr<SimService>>{};
    rig.loop().after(1.0, [p] { p->delegate()->peripheralIsReadyToSendWriteWithoutResponse(p); });
    auto o = rig.run("kitchen", bytesOf(10), 3.0);
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(rig.stack.writes().empty());
}

// Without response, success waits until the stack says the bytes have left
// the host: queued bytes that die with the link are not a delivered job.
struct DeliveryCase {
    const char* name;
    std::optional<double> drainEach;  // absent: the bytes never leave
    double dropAt;                    // < 0: the link holds
    int status;
};

class DeliveryConfirmation : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(DeliveryConfirmation, AcceptedOnlyOnceEveryByteHasLeft) {
    const auto& c = GetParam();
    Rig rig;
    auto p = rig.addPrinter("Kitchen Printer", kBoth);
    p->tellsInFlight = true;
    p->drainEach = c.drainEach;
    if (c.dropAt >= 0) rig.loop().after(c.dropAt, [p] { p->dropLink(Error{"Connection lost"}); });
    std::size_t receivedAtLine = 0;
    rig.lines.onLine = [&] { receivedAtLine = p->received().size(); };
    const auto payload = bytesOf(60);
    auto o = rig.run("kitchen", payload, 10.0);

    EXPECT_EQ(o.status, c.status);
    if (c.status == 0) {
        EXPECT_EQ(receivedAtLine, payload.size());
        // Three chunks leave one per second; the settle delay follows the last.
        EXPECT_GE(o.lineAt, rig.stack.writes().front().at + 3 * *c.drainEach + 0.4);
    } else {
        EXPECT_LT(receivedAtLine, payload.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DeliveryConfirmation,
                         ::testing::Values(DeliveryCase{"BytesLeaveSlowly", 1.0, -1, 0},
                                           DeliveryCase{"BytesNeverLeave", std::nullopt, -1, 2},
                                           DeliveryCase{"LinkLostWhileQueued", std::nullopt, 2.0, 5},
                                           DeliveryCase{"LinkLostWhileLeaving", 1.0, 2.5, 5}),
                         CaseName());

// Once every byte of a job without response is proven at the printer, a run
// waiting for it gets the link and the turn at once, while this run's settle
// delay runs: three chunks of 20 bytes, written at once, leaving the stack's
// queue `drainEach` apart.
struct HandOnCase {
    const char* name;
    std::uint32_t properties;
    std::optional<double> drainEach;  // absent: the bytes never leave
    double dropAt;                    // < 0: the link holds
    bool runWaiting;
    bool handsOn;
    int status;
    std::string cancel;  // the cancel request the outcome makes, if any
    double lineAfter;    // handed on: seconds from the last write to the line
};

std::optional<double> requestTime(const SimStack& stack, const std::string& text) {
    for (const auto& r : stack.log())
        if (r.text == text) return r.at;
    return std::nullopt;
}

class HandOn : public ::testing::TestWithParam<HandOnCase> {};

TEST_P(HandOn, OnlyAJobProvenAtThePrinterHandsOnAndItsLineIsUnchanged) {
    const auto& c = GetParam();
    Rig rig;
    rig.stack.runWaiting = c.runWaiting;
    auto p = rig.addPrinter("Kitchen Printer", c.properties);
    p->tellsInFlight = true;
    p->drainEach = c.drainEach;
    if (c.dropAt >= 0) rig.loop().after(c.dropAt, [p] { p->dropLink(Error{"Connection lost"}); });
    const auto payload = bytesOf(60);
    auto o = rig.run("kitchen", payload, 10.0);

    EXPECT_EQ(o.status, c.status);
    const auto handedAt = requestTime(rig.stack, "hand on Kitchen Printer");
    ASSERT_EQ(handedAt.has_value(), c.handsOn);
    const auto requests = rig.stack.requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.rfind("cancel", 0) == 0; }),
              c.cancel.empty() ? 0 : 1);
    if (!c.cancel.empty()) {
        EXPECT_EQ(requests.back(), c.cancel);
    }
    if (!c.handsOn) return;
    // Handed on as the last chunk left, not before: the next run's bytes
    // can only follow this job's.
    EXPECT_EQ(p->receivedAtHandOn, payload.size());
    const double lastWrite = rig.stack.writes().back().at;
    EXPECT_NEAR(*handedAt, lastWrite + 3 * *c.drainEach, 0.01);
    // The line keeps its settle delay, after the handover.
    EXPECT_EQ(o.line, "BLE write accepted by Kitchen Printer via 49535343-8841-43F4-A8D4-ECBE34729BB3.");
    EXPECT_NEAR(o.lineAt, lastWrite + c.lineAfter, 0.01);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HandOn,
    ::testing::Values(
        HandOnCase{"ProvenWithinTheSettleDelay", kBoth, 0.1, -1, true, true, 0, "", 0.4},
        // The settle delay starts anew once the stack has let the bytes go.
        HandOnCase{"ProvenAfterTheSettleDelay", kBoth, 1.0, -1, true, true, 0, "", 3.4},
        HandOnCase{"NeverProven", kBoth, std::nullopt, -1, true, false, 2, "cancel Kitchen Printer", 0},
        HandOnCase{"LinkLostWhileQueued", kBoth, std::nullopt, 2.0, true, false, 5, "cancel Kitchen Printer", 0},
        HandOnCase{"LinkLostWhileLeaving", kBoth, 1.0, 2.5, true, false, 5, "cancel Kitchen Printer", 0},
        HandOnCase{"NobodyWaits", kBoth, 0.1, -1, false, false, 0, "cancel Kitchen Printer, delivered", 0},
        // Confirmed writes end the run at once: the turn goes with its end.
        HandOnCase{"WithResponse", kPropertyWrite, 0.1, -1, true, false, 0, "cancel Kitchen Printer, delivered", 0}),
    CaseName());

// Between the handover and the line the link is the next run's: what
// happens to it says nothing of this job, and this run leaves it alone.
TEST(HandOn, LaterEventsOfTheHandedLinkLeaveTheOutcomeAndTheLinkAlone) {
    struct Case {
        const char* name;
        std::function<void(Rig&, const std::shared_ptr<SimPeripheral>&)> event;
        int status;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"link lost", [](Rig&, const std::shared_ptr<SimPeripheral>& p) { p->dropLink(Error{"Connection lost"}); },
         0, "BLE write accepted by Kitchen Printer via 49535343-8841-43F4-A8D4-ECBE34729BB3."},
        {"a write error reported",
         [](Rig&, const std::shared_ptr<SimPeripheral>& p) {
             const auto chosen = (*p->serviceList)[0]->list->front();
             p->delegate()->peripheralDidWriteValueForCharacteristic(p, chosen, Error{"Write failed"});
         },
         0, "BLE write accepted by Kitchen Printer via 49535343-8841-43F4-A8D4-ECBE34729BB3."},
        // As a signal in the settle delay always did, it ends the run.
        {"stop signal", [](Rig& rig, const std::shared_ptr<SimPeripheral>&) { rig.loop().requestStop(15); }, 143,
         "Interrupted before the write completed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.stack.runWaiting = true;
        auto p = rig.addPrinter("Kitchen Printer", kBoth);
        p->tellsInFlight = true;
        p->drainEach = 0.05;
        p->afterWrite = [&rig, p, &c](std::size_t index) {
            // The third chunk has left at +0.15 s; the line is due at +0.4 s.
            if (index == 2) rig.loop().after(0.25, [&rig, p, &c] { c.event(rig, p); });
        };
        auto o = rig.run("kitchen", bytesOf(60), 10.0);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.line, c.line);
        ASSERT_TRUE(requestTime(rig.stack, "hand on Kitchen Printer"));
        for (const auto& r : rig.stack.requests()) EXPECT_NE(r.rfind("cancel", 0), 0u) << r;
    }
}

// ---------------------------------------------------------------- the deadline

// With every answer 10 ms late, the choice is made at 0.05 s; the stack then
// holds the one chunk of 10 bytes for `drain` seconds before it leaves for
// the printer, and the settle delay of 0.4 s starts anew once it has.
struct FinalWordCase {
    const char* name;
    double timeout;
    double drain;
    int status;
    double endedAt;
    bool written;
};

class FinalWordAgainstDeadline : public ::testing::TestWithParam<FinalWordCase> {};

TEST_P(FinalWordAgainstDeadline, JobWholeAtThePrinterIsNeverReportedAsTimedOut) {
    const auto& c = GetParam();
    Rig rig;
    rig.stack.latency = 0.01;
    auto p = rig.addPrinter("Kitchen Printer", kBoth);
    p->advertiseAfter = 0.01;
    p->tellsInFlight = true;
    p->drainEach = c.drain;
    (*p->serviceList)[0]->discoveryDelay = 0.01;
    auto o = rig.run("kitchen", bytesOf(10), c.timeout);

    EXPECT_EQ(o.status, c.status);
    EXPECT_NEAR(o.endedAt, c.endedAt, 0.06);
    EXPECT_EQ(rig.stack.writes().size(), c.written ? 1u : 0u);
    if (c.status == 0) {
        EXPECT_EQ(p->received(), bytesOf(10));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FinalWordAgainstDeadline,
    ::testing::Values(
        // 0.45 s left at the choice, 0.5 s needed: not a byte is written, so
        // a retry prints the job once.
        FinalWordCase{"TooLateToBeginNothingIsWritten", 0.5, 0.0, 2, 0.05, false},
        FinalWordCase{"SettlesBeforeTheDeadline", 0.6, 0.0, 0, 0.45, true},
        // Every byte handed over; the stack lets it go at 1.06 s and the
        // settle delay ends after the deadline, well within the final word.
        FinalWordCase{"SettlesAfterTheDeadline", 0.6, 1.0, 0, 1.5, true},
        // The stack still holds the chunk when the final word is over.
        FinalWordCase{"StackHoldsTheJobPastTheFinalWord", 0.6, 5.0, 2, 2.6, true}),
    CaseName());

TEST(Deadline, EqualityHasTimedOut) {
    Rig rig;
    auto o = rig.run("kitchen", bytesOf(10));  // nothing in range
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.endedAt, 15.0) << "the test at exactly 15 s ends the run";
    EXPECT_EQ(rig.loop().slices() - 100, 300);
}

TEST(Deadline, NoTimeLeftEndsBeforeAnyEvent) {
    for (double timeout : {0.0, -1.0}) {
        Rig rig;
        rig.addPrinter();
        rig.start("kitchen", bytesOf(10), timeout);
        EXPECT_EQ(rig.printer->run(), 2);
        EXPECT_EQ(rig.loop().slices(), 0);
        EXPECT_TRUE(rig.stack.requests().empty()) << "no event was handled";
        // A second run returns the recorded status without letting the loop run.
        auto o = rig.finishRun();
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.endedAt, 0.0);
        EXPECT_EQ(o.line, "Timed out finding or writing to kitchen.");
    }
}

TEST(Deadline, FollowsTheWallClock) {
    struct Case {
        double shift;
        double endedAt;
    };
    for (auto c : {Case{+100.0, 1.05}, Case{-5.0, 20.0}}) {
        SCOPED_TRACE(c.shift);
        Rig rig;
        rig.loop().after(1.01, [&rig, c] { rig.loop().shiftWallClock(c.shift); });
        auto o = rig.run("kitchen", bytesOf(10));
        EXPECT_EQ(o.status, 2);
        EXPECT_DOUBLE_EQ(o.endedAt, c.endedAt);
    }
}

TEST(Deadline, ObjectGoneBeforeItsSettleTimerFires) {
    // The chunk leaves the stack's queue at about 2.45 s, so a settle timer
    // is pending when the final word ends the run at 2.6 s.
    Rig rig;
    auto p = rig.addPrinter("Kitchen Printer", kBoth);
    p->tellsInFlight = true;
    p->drainEach = 2.4;
    rig.start("kitchen", bytesOf(10), 0.6);
    EXPECT_EQ(rig.printer->run(), 2);
    ASSERT_EQ(rig.stack.writes().size(), 1u);
    const auto asked = rig.stack.queries("in flight");
    rig.printer.reset();
    for (int i = 0; i < 40; ++i) rig.loop().runSlice(0.05);
    EXPECT_EQ(rig.lines.all.size(), 1u);
    EXPECT_EQ(rig.stack.queries("in flight"), asked) << "the pending timer left the object alone";
}

// ---------------------------------------------------------------- the stall bound

// A spooled job's run has no fixed deadline once its first byte is handed
// over: it lasts while bytes move. Every answer takes 0.1 s, so a job of
// 4000 bytes in 20-byte chunks takes over 20 s.
TEST(StallBound, LongJobRunsPastTheTimeoutWhileBytesMove) {
    Rig rig;
    rig.stack.latency = 0.1;
    auto p = rig.addPrinter();
    rig.start(targetFromArgument("kitchen"), bytesOf(4000), RunLimits{kDefaultTimeout, 5.0});
    auto o = rig.finishRun();
    EXPECT_EQ(o.status, 0);
    EXPECT_GT(o.endedAt, 20.0);
    EXPECT_EQ(p->received(), bytesOf(4000));
}

TEST(StallBound, NoProgressForTheBoundEndsTheRun) {
    Rig rig;
    rig.stack.latency = 0.1;
    auto p = rig.addPrinter();
    // The printer stops answering at about 16 s, past the timeout.
    p->afterWrite = [p = p.get()](std::size_t index) {
        if (index == 160) p->answersWrites = false;
    };
    rig.start(targetFromArgument("kitchen"), bytesOf(4000), RunLimits{kDefaultTimeout, 5.0});
    auto o = rig.finishRun();
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.line, "Timed out finding or writing to kitchen.");
    ASSERT_EQ(rig.stack.writes().size(), 161u);
    EXPECT_NEAR(o.endedAt, rig.stack.writes().back().at + 5.0, 0.051);
    EXPECT_EQ(rig.printer->bytesHandedOver(), 161 * 20);
}

// A readiness event that frees no room moves no byte: it must not count as
// progress, or a stack that keeps telling it would hold a dead link for ever.
TEST(StallBound, ReadinessWithoutRoomIsNoProgress) {
    Rig rig;
    auto p = rig.addPrinter("Kitchen Printer", kBoth);
    p->queueCapacity = 4;
    p->drainEach = std::nullopt;  // the queue never drains: the link is dead
    for (double at = 1.0; at < 60.0; at += 1.0) {
        rig.loop().after(at, [p] {
            if (p->delegate() != nullptr) p->delegate()->peripheralIsReadyToSendWriteWithoutResponse(p);
        });
    }
    rig.start(targetFromArgument("kitchen"), bytesOf(4000), RunLimits{kDefaultTimeout, 5.0});
    auto o = rig.finishRun();
    EXPECT_EQ(o.status, 2);
    ASSERT_EQ(rig.stack.writes().size(), 4u);
    EXPECT_NEAR(o.endedAt, rig.stack.writes().back().at + 5.0, 0.051);
}

// A printer that said XOFF holds the writes for longer than the bound and
// then takes the rest: it was alive, so the run waits and ends whole. The
// same wait without the printer's word is a stall.
TEST(StallBound, PrinterPausedIsNoStall) {
    for (const bool says : {true, false}) {
        SCOPED_TRACE(says ? "printer says XOFF" : "printer silent");
        Rig rig;
        auto p = rig.addPrinter("Kitchen Printer", kBoth);
        p->queueCapacity = 4;
        p->drainEach = std::nullopt;
        p->afterWrite = [p = p.get(), says](std::size_t index) {
            if (index == 3) p->saysPaused = says;
        };
        rig.loop().after(12.0, [p] {
            p->saysPaused = false;
            p->drainEach = 0.0;
            p->setQueueCapacity(1000);
        });
        rig.start(targetFromArgument("kitchen"), bytesOf(400), RunLimits{kDefaultTimeout, 5.0});
        auto o = rig.finishRun();
        if (says) {
            EXPECT_EQ(o.status, 0);
            EXPECT_GT(o.endedAt, 12.0);
            EXPECT_EQ(rig.printer->bytesHandedOver(), 400);
        } else {
            EXPECT_EQ(o.status, 2);
            EXPECT_LT(o.endedAt, 12.0);
        }
    }
}

// Before the first byte, the timeout holds as it does for any run.
TEST(StallBound, NothingFoundEndsAtTheTimeout) {
    Rig rig;
    rig.start(targetFromArgument("kitchen"), bytesOf(10), RunLimits{kDefaultTimeout, 20.0});
    auto o = rig.finishRun();
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.endedAt, kDefaultTimeout);
}

// The refusal to begin a job the deadline leaves too little time for (see
// TooLateToBeginNothingIsWritten) has no place without a fixed deadline.
TEST(StallBound, TooLateToBeginDoesNotApply) {
    Rig rig;
    rig.stack.latency = 0.01;
    auto p = rig.addPrinter("Kitchen Printer", kBoth);
    p->tellsInFlight = true;
    (*p->serviceList)[0]->discoveryDelay = 0.01;
    rig.start(targetFromArgument("kitchen"), bytesOf(10), RunLimits{0.5, 20.0});
    auto o = rig.finishRun();
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(p->received(), bytesOf(10));
}

// ---------------------------------------------------------------- pacing

// "kitchen" with a pace, as a device URI's rate= or the command line's
// QUILLPOST_RATE give one.
PrinterTarget pacedTarget(double bytesPerSecond) {
    PrinterTarget target = targetFromArgument("kitchen");
    target.bytesPerSecond = bytesPerSecond;
    return target;
}

// A paced job's bytes never run ahead of the rate: the write that brings
// the total to n bytes leaves no sooner than (n - its own length) / rate
// after the first. Both write types; the job whole, the run's line as ever.
TEST(Pacing, WritesNeverRunAheadOfTheRate) {
    for (const bool withoutResponse : {true, false}) {
        SCOPED_TRACE(withoutResponse ? "without response" : "with response");
        Rig rig;
        auto p = rig.addPrinter("Kitchen Printer", withoutResponse ? kBoth : kPropertyWrite);
        p->tellsInFlight = true;
        rig.start(pacedTarget(1000.0), bytesOf(2000), RunLimits{kDefaultTimeout, std::nullopt});
        auto o = rig.finishRun();
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(p->received(), bytesOf(2000));
        const auto& writes = rig.stack.writes();
        ASSERT_GT(writes.size(), 10u);
        std::size_t before = 0;
        for (const auto& w : writes) {
            EXPECT_GE(w.at - writes.front().at, static_cast<double>(before) / 1000.0 - 1e-3) << "after " << before;
            before += w.bytes.size();
        }
        // Paced, not slowed further: the last write within a slice of its due time.
        EXPECT_LT(writes.back().at - writes.front().at, static_cast<double>(before - writes.back().bytes.size()) / 1000.0 + 0.1);
    }
}

// A job that cannot leave before the deadline at its rate is not begun: cut
// off at the deadline, a retry would print its first part twice.
TEST(Pacing, JobTooLongForTheDeadlineAtTheRateIsNotBegun) {
    Rig rig;
    rig.addPrinter("Kitchen Printer", kBoth);
    rig.start(pacedTarget(1000.0), bytesOf(20000), RunLimits{kDefaultTimeout, std::nullopt});
    auto o = rig.finishRun();
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(rig.stack.writes().empty());
}

TEST(Pacing, RateAsAUserGivesIt) {
    EXPECT_EQ(parseBytesPerSecond("8000"), 8000.0);
    EXPECT_EQ(parseBytesPerSecond("100"), 100.0);
    EXPECT_EQ(parseBytesPerSecond("10000000"), 10000000.0);
    for (const char* bad : {"", "99", "10000001", "8k", " 8000", "8000 ", "+8000", "-8000", "8000.5", "0x100",
                            "99999999999999999999999"}) {
        EXPECT_EQ(parseBytesPerSecond(bad), std::nullopt) << bad;
    }
}

// ---------------------------------------------------------------- stop signals

struct StopCase {
    const char* name;
    int signal;
    std::function<void(SimPeripheral&)> script;
    bool cancels;  // a peripheral was stored, so its link is dropped
};

class StopSignals : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopSignals, EndTheRunAsAnOutcomeThatDropsTheLink) {
    const auto& c = GetParam();
    Rig rig;
    rig.stack.latency = 0.01;
    auto p = rig.addPrinter();
    c.script(*p);
    const auto payload = bytesOf(2000);  // 100 confirmations of 10 ms each
    rig.loop().after(0.5, [&rig, &c] { rig.loop().requestStop(c.signal); });
    auto o = rig.run("kitchen", payload);

    EXPECT_EQ(o.status, 128 + c.signal);
    EXPECT_EQ(o.line, "Interrupted before the write completed.");
    EXPECT_DOUBLE_EQ(o.lineAt, 0.5) << "handled in the slice the signal arrived in";
    EXPECT_EQ(rig.count("stopScan"), 1u + (c.cancels ? 1u : 0u)) << "the scan is stopped whatever the phase";
    EXPECT_EQ(rig.count("cancel " + p->id()), c.cancels ? 1u : 0u);
    EXPECT_LT(p->received().size(), payload.size());
    for (const auto& w : rig.stack.writes()) EXPECT_LE(w.at, o.lineAt) << "no chunk after the outcome";
}

INSTANTIATE_TEST_SUITE_P(
    Table, StopSignals,
    ::testing::Values(StopCase{"SigtermWhileScanning", 15, [](SimPeripheral& p) { p.advertising = false; }, false},
                      StopCase{"SighupWhileConnecting", 1, [](SimPeripheral& p) { p.answersConnect = false; }, true},
                      StopCase{"SigintMidTransfer", 2, [](SimPeripheral&) {}, true}),
    CaseName());

TEST(StopSignals, AfterTheOutcomeChangesNothing) {
    Rig rig;
    rig.addPrinter();
    rig.start("kitchen", bytesOf(10));
    rig.lines.onLine = [&rig] { rig.loop().requestStop(15); };
    auto o = rig.finishRun();
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(rig.count("stopScan"), 1u);
}

// ---------------------------------------------------------------- link races

TEST(LinkRaces, AdapterOffWhileConnectedFirstEventDecides) {
    struct Case {
        double stateAt, dropAt;
        int status;
    };
    for (auto c : {Case{1.0, 1.1, 3}, Case{1.1, 1.0, 5}}) {
        Rig rig;
        auto p = rig.addPrinter();
        p->answersWrites = false;
        rig.stack.changeAdapterState(c.stateAt, platform::kStatePoweredOff);
        rig.loop().after(c.dropAt, [p] { p->dropLink(Error{"Adapter went away"}); });
        EXPECT_EQ(rig.run("kitchen", bytesOf(10)).status, c.status);
    }
}

TEST(LinkRaces, EveryPowerOnScansAndALaterMatchReplacesTheFirst) {
    Rig rig;
    auto first = rig.addPrinter("Kitchen A");
    first->answersConnect = false;
    auto second = rig.addPrinter("Kitchen B");
    second->advertiseAfter = 0.02;
    rig.stack.changeAdapterState(0.5, platform::kStateResetting);
    rig.loop().after(0.5, [first] { first->advertising = false; });
    rig.stack.changeAdapterState(0.6, platform::kStatePoweredOn);
    auto o = rig.run("kitchen", {});

    EXPECT_EQ(o.line, "BLE printer ready: Kitchen B via " + kPreferredText + ".");
    auto r = rig.stack.requests();
    EXPECT_EQ(std::vector<std::string>(r.begin(), r.begin() + 6),
              (std::vector<std::string>{"scan", "stopScan", "connect Kitchen A", "scan", "stopScan",
                                        "connect Kitchen B"}));
    EXPECT_EQ(rig.count("cancel Kitchen A"), 0u) << "the first attempt is left alone";
    EXPECT_EQ(r.back(), "cancel Kitchen B, delivered");
}

TEST(LinkRaces, FirstMatchingReportWinsWhateverItsSignal) {
    Rig rig;
    auto weak = rig.addPrinter("Kitchen weak");
    weak->rssi = -95;
    auto strong = rig.addPrinter("Kitchen strong");
    strong->rssi = -30;
    strong->advertiseAfter = 0.02;
    auto o = rig.run("kitchen", {});
    EXPECT_EQ(o.line, "BLE printer ready: Kitchen weak via " + kPreferredText + ".");
    EXPECT_EQ(rig.count("connect Kitchen strong"), 0u);
}

// ---------------------------------------------------------------- name match

struct NameCase {
    const char* name;
    std::string target;
    std::optional<std::string> deviceName;
    std::optional<platform::AdvertisementValue> localName;
    bool matches;
};

class NameMatch : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameMatch, ForwardThenReverseContainment) {
    const auto& c = GetParam();
    Rig rig;
    auto p = rig.addPrinter(c.deviceName, kPropertyWrite, "device");
    p->advertisement.clear();
    if (c.localName) p->advertisement[platform::kAdvertisementDataLocalNameKey] = *c.localName;
    auto o = rig.run(c.target, {}, 1.0);
    EXPECT_EQ(rig.count("connect device"), c.matches ? 1u : 0u);
    EXPECT_EQ(o.status, c.matches ? 0 : 2);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NameMatch,
    ::testing::Values(
        NameCase{"UpperCaseName", "kitchen", "KITCHEN-PRN 01", std::nullopt, true},
        NameCase{"LongerName", "kitchen", "Kitchenette", std::nullopt, true},
        NameCase{"NameInsideTarget", "kitchen", "Kit", std::nullopt, true},
        NameCase{"OtherName", "kitchen", "Office", std::nullopt, false},
        NameCase{"AdvertisedNameWhenUnnamed", "kitchen", std::nullopt, std::string("Kitchen"), true},
        NameCase{"EmptyNameHidesAdvertisedName", "kitchen", std::string(), std::string("Kitchen"), false},
        NameCase{"AdvertisedNameNotAString", "kitchen", std::nullopt,
                 std::vector<std::uint8_t>{'K', 'i', 't'}, false},
        NameCase{"NoNameAtAll", "kitchen", std::nullopt, std::nullopt, false},
        NameCase{"EmptyTarget", "", "Kitchen", std::nullopt, false}),
    CaseName());

// ---------------------------------------------------------------- matching by address

// A device name that is a Bluetooth address picks the printer with that
// address, never another whose name holds the same text.
TEST(AddressMatch, PicksThePrinterWithThatAddressInAnyCase) {
    for (const char* argument : {"AA:BB:CC:DD:EE:0F", "aa:bb:cc:dd:ee:0f", "aA:Bb:cC:dD:Ee:0f"}) {
        SCOPED_TRACE(argument);
        Rig rig;
        auto impostor = rig.addPrinter("AA:BB:CC:DD:EE:0F", kPropertyWrite, "impostor");
        impostor->bluetoothAddress = "11:22:33:44:55:66";
        auto wanted = rig.addPrinter("Kitchen Printer", kPropertyWrite, "wanted");
        wanted->bluetoothAddress = "AA:BB:CC:DD:EE:0F";
        wanted->advertiseAfter = 0.5;
        auto o = rig.run(argument, {});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(rig.count("connect wanted"), 1u);
        EXPECT_EQ(rig.count("connect impostor"), 0u);
    }
}

struct EitherCase {
    const char* name;
    std::optional<std::string> deviceName;
    std::optional<std::string> address;
    bool matches;
};

class AddressOrName : public ::testing::TestWithParam<EitherCase> {};

// A printer whose address changes is sought by address and by name at once.
TEST_P(AddressOrName, EitherMatches) {
    const auto& c = GetParam();
    Rig rig;
    auto p = rig.addPrinter(c.deviceName, kPropertyWrite, "device");
    p->bluetoothAddress = c.address;
    rig.start(PrinterTarget{"AA:BB:CC:DD:EE:0F", "AA:BB:CC:DD:EE:0F", "kitchen"}, {}, RunLimits{1.0, {}});
    auto o = rig.finishRun();
    EXPECT_EQ(rig.count("connect device"), c.matches ? 1u : 0u);
    EXPECT_EQ(o.status, c.matches ? 0 : 2);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AddressOrName,
    ::testing::Values(EitherCase{"ByAddress", "Office", "AA:BB:CC:DD:EE:0F", true},
                      EitherCase{"ByNameUnderANewAddress", "Kitchen Printer", "11:22:33:44:55:66", true},
                      EitherCase{"ByNameWithoutAddress", "Kitchen Printer", std::nullopt, true},
                      EitherCase{"Neither", "Office", "11:22:33:44:55:66", false},
                      EitherCase{"NoNameOtherAddress", std::nullopt, "11:22:33:44:55:66", false}),
    CaseName());

// ---------------------------------------------------------------- choosing the characteristic

const Uuid kOther = shortUuid(0xFFE1);

struct ChoiceCase {
    const char* name;
    std::function<std::vector<std::shared_ptr<SimService>>()> services;
    std::optional<std::string> chosen;  // absent: nothing is chosen
    bool atOnce;                        // chosen with its service's report, not after the grace
};

class Choice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(Choice, PreferredAtOnceOtherwiseFirstWritableAfterTheGrace) {
    const auto& c = GetParam();
    Rig rig;
    auto p = rig.addPrinter();
    p->serviceList = c.services();
    auto o = rig.run("kitchen", {}, 2.0);

    if (!c.chosen) {
        EXPECT_EQ(o.status, 2);
        return;
    }
    EXPECT_EQ(o.line, "BLE printer ready: Kitchen Printer via " + *c.chosen + ".");
    double discovered = 0;
    for (const auto& r : rig.stack.log()) {
        if (r.text.rfind("discoverCharacteristics", 0) == 0) discovered = r.at;
    }
    const double waited = o.lineAt - discovered - rig.stack.latency;
    if (c.atOnce) {
        EXPECT_LT(waited, 0.35);
    } else {
        EXPECT_GE(waited, 0.35);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Choice,
    ::testing::Values(
        ChoiceCase{"PreferredListedAfterAnotherWritable",
                   [] {
                       return std::vector{service(preferredService, {characteristic(kOther, kPropertyWrite),
                                                                     characteristic(preferredCharacteristic, kBoth)})};
                   },
                   kPreferredText, true},
        ChoiceCase{"PreferredWithoutTheWritePropertyFallsBack",
                   [] {
                       return std::vector{
                           service(preferredService, {characteristic(preferredCharacteristic,
                                                                     kPropertyWriteWithoutResponse),
                                                      characteristic(kOther, kPropertyWrite)})};
                   },
                   "FFE1", false},
        ChoiceCase{"NoPreferredServiceFirstWritable",
                   [] {
                       return std::vector{service(shortUuid(0xFFE0), {characteristic(shortUuid(0xFFE2), 0x02),
                                                                     characteristic(kOther, kPropertyWrite),
                                                                     characteristic(shortUuid(0xFFE3), kBoth)})};
                   },
                   "FFE1", false},
        ChoiceCase{"PreferredUuidInAnotherServiceIsOrdinary",
                   [] {
                       return std::vector{service(shortUuid(0xFFE0), {characteristic(kOther, kPropertyWrite),
                                                                     characteristic(preferredCharacteristic,
                                                                                    kPropertyWrite)})};
                   },
                   "FFE1", false},
        ChoiceCase{"WriteWithoutResponseAloneNeverQualifies",
                   [] {
                       return std::vector{service(preferredService, {characteristic(preferredCharacteristic,
                                                                                    kPropertyWriteWithoutResponse)}),
                                          service(shortUuid(0xFFE0),
                                                  {characteristic(kOther, kPropertyWriteWithoutResponse)})};
                   },
                   std::nullopt, false},
        ChoiceCase{"CharacteristicsAbsent",
                   [] {
                       auto s = service(shortUuid(0xFFE0), {});
                       s->list.reset();
                       return std::vector{s};
                   },
                   std::nullopt, false}),
    CaseName());

// A fallback candidate found first, the preferred service reported `after`
// seconds later: inside the grace it wins, after it the candidate stays.
// Writes are answered slowly, so the grace ends while the transfer runs.
TEST(GraceRace, PreferredMatchAgainstTheFallbackGrace) {
    struct Case {
        double preferredAfter;
        std::string chosen;
    };
    for (auto c : {Case{0.2, kPreferredText}, Case{0.5, "FFE1"}}) {
        SCOPED_TRACE(c.preferredAfter);
        Rig rig;
        rig.stack.latency = 0.1;
        auto p = rig.addPrinter();
        auto fallback = service(shortUuid(0xFFE0), {characteristic(kOther, kPropertyWrite)});
        auto preferred = service(preferredService, {characteristic(preferredCharacteristic, kPropertyWrite)});
        preferred->discoveryDelay = fallback->discoveryDelay + c.preferredAfter;
        p->serviceList = {{fallback, preferred}};
        p->maxWithResponse = 100;
        auto o = rig.run("kitchen", bytesOf(300));
        EXPECT_EQ(o.line, "BLE write confirmed by Kitchen Printer via " + c.chosen + ".");
        for (const auto& w : rig.stack.writes()) EXPECT_EQ(w.characteristic, c.chosen);
        EXPECT_EQ(rig.stack.writes().size(), 3u);
    }
}

TEST(GraceRace, OutcomeDuringTheGraceLeavesTheCandidateAlone) {
    Rig rig;
    auto p = rig.addPrinter();
    p->serviceList = {{service(shortUuid(0xFFE0), {characteristic(kOther, kPropertyWrite)})}};
    rig.loop().after(0.1, [p] { p->dropLink(Error{"Gone"}); });
    auto o = rig.run("kitchen", bytesOf(10));
    EXPECT_EQ(o.status, 5);
    EXPECT_TRUE(rig.stack.writes().empty());
}

TEST(GraceRace, CandidateWhosePeripheralIsGoneIsNotAdopted) {
    Rig rig;
    auto first = rig.addPrinter("Kitchen A");
    first->serviceList = {{service(shortUuid(0xFFE0), {characteristic(kOther, kPropertyWrite)})}};
    auto second = rig.addPrinter("Kitchen B");
    second->advertising = false;
    second->serviceList = std::vector<std::shared_ptr<SimService>>{};
    // Before A's grace ends, a new scan finds B, which replaces A; the stack
    // forgets A, so nothing holds it any more.
    std::weak_ptr<SimPeripheral> watch = first;
    rig.loop().after(0.1, [&rig, first, second]() mutable {
        first->advertising = false;
        second->advertising = true;
        rig.stack.forget(first);
        first.reset();
    });
    first.reset();
    rig.stack.changeAdapterState(0.12, platform::kStatePoweredOn);
    auto o = rig.run("kitchen", bytesOf(10), 2.0);

    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(rig.stack.writes().empty());
    EXPECT_EQ(rig.count("connect Kitchen B"), 1u);
}

// ---------------------------------------------------------------- the name in the line

TEST(LineName, IsTheOneReportedWhenTheSettleEnds) {
    Rig rig;
    auto p = rig.addPrinter("Kitchen Printer", kBoth);
    p->afterWrite = [&rig, p](std::size_t) { rig.loop().after(0.2, [p] { p->deviceName = "Renamed"; }); };
    auto o = rig.run("kitchen", bytesOf(10));
    EXPECT_EQ(o.line, "BLE write accepted by Renamed via " + kPreferredText + ".");
}

// ---------------------------------------------------------------- the printer's state

using drivers::PrinterCondition;
using drivers::StatusLanguage;

// What the sim printer's sensors say, changed by the test as it goes.
struct Sensors {
    bool paperOut = false;
    bool paperLow = false;
    bool coverOpen = false;
};

bool isQuery(const std::vector<std::uint8_t>& bytes, StatusLanguage language) {
    return testing_support::asksStatus(bytes, language);
}

// An ESC/POS printer that answers DLE EOT 1, 2 and 4 from its sensors.
std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> escPosAnswers(const Sensors& sensors) {
    return [&sensors](const std::vector<std::uint8_t>& bytes) -> std::vector<std::uint8_t> {
        if (!isQuery(bytes, StatusLanguage::EscPos)) return {};
        const bool stopped = sensors.paperOut || sensors.coverOpen;
        return {static_cast<std::uint8_t>(0x12 | (stopped ? 0x08 : 0)),
                static_cast<std::uint8_t>(0x12 | (sensors.coverOpen ? 0x04 : 0) | (sensors.paperOut ? 0x20 : 0)),
                static_cast<std::uint8_t>(0x12 | (sensors.paperLow ? 0x0C : 0) | (sensors.paperOut ? 0x60 : 0))};
    };
}

struct StatusRig : Rig {
    std::vector<PrinterCondition> heard;

    void startAsking(std::size_t bytes, StatusLanguage language = StatusLanguage::EscPos, double stall = 20.0) {
        job = bytesOf(bytes);
        start(targetFromArgument("kitchen"), job, RunLimits{kDefaultTimeout, stall});
        printer->askStatus(language, [this](const PrinterCondition& c) { heard.push_back(c); });
    }
    // Times at which a status query, and the job's first and last bytes, were written.
    std::vector<double> queriesAt(StatusLanguage language = StatusLanguage::EscPos) const {
        std::vector<double> at;
        for (const auto& w : stack.writes())
            if (isQuery(w.bytes, language)) at.push_back(w.at);
        return at;
    }
    // What reached the printer, less the status writes: the job's bytes.
    static std::vector<std::uint8_t> jobBytesReceived(const SimPeripheral& p,
                                                      StatusLanguage language = StatusLanguage::EscPos) {
        auto off = drivers::automaticStatus(false);
        const auto query = drivers::statusQuery(language);
        off.insert(off.end(), query.begin(), query.end());
        std::vector<std::uint8_t> out = p.received();
        for (const auto& status : {off, query, drivers::automaticStatus(true)}) {
            for (auto at = std::search(out.begin(), out.end(), status.begin(), status.end()); at != out.end();
                 at = std::search(at, out.end(), status.begin(), status.end()))
                at = out.erase(at, at + static_cast<std::ptrdiff_t>(status.size()));
        }
        return out;
    }
    std::vector<std::uint8_t> job;
};

PrinterCondition paperOut() {
    PrinterCondition c;
    c.mediaEmpty = true;
    return c;
}

// A printer that reports it can print is asked before the job and after
// it; the job goes between, whole, once; so does it when the printer has
// nothing to say, minus the question after the job, and a job that is
// refused its question goes too.
TEST(PrinterState, AskedBeforeAndAfterTheJobOrNotAtAllWhenSilent) {
    struct Case {
        const char* name;
        std::uint32_t properties;
        bool answers;
        bool refusesQuery;
        std::size_t queries;
        double firstByteAfter;  // at least, from the first query
    };
    const Case cases[] = {
        {"answers, with response", kPropertyWrite, true, false, 2, 0.0},
        {"answers, without response", kBoth, true, false, 2, 0.0},
        {"silent, with response", kPropertyWrite, false, false, 1, kStatusAnswerSeconds},
        {"silent, without response", kBoth, false, false, 1, kStatusAnswerSeconds},
        {"refuses the query", kPropertyWrite, false, true, 1, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StatusRig rig;
        Sensors sensors;
        auto p = rig.addPrinter("Kitchen Printer", c.properties);
        if (c.answers) p->answers = escPosAnswers(sensors);
        if (c.refusesQuery) p->writeErrors = {{0, Error{"Write not permitted"}}};
        rig.startAsking(300);
        auto o = rig.finishRun();
        EXPECT_EQ(o.status, 0) << o.line;
        const auto queries = rig.queriesAt();
        ASSERT_EQ(queries.size(), c.queries);
        EXPECT_EQ(rig.jobBytesReceived(*p), rig.job);
        const auto& writes = rig.stack.writes();
        ASSERT_GE(writes.size(), 2u);
        EXPECT_TRUE(isQuery(writes.front().bytes, StatusLanguage::EscPos)) << "asked before the first byte";
        EXPECT_GE(writes[1].at - queries.front(), c.firstByteAfter);
        if (c.queries == 2) {
            EXPECT_TRUE(isQuery(writes.back().bytes, StatusLanguage::EscPos)) << "asked last";
        }
        EXPECT_EQ(rig.heard, c.answers ? std::vector<PrinterCondition>{PrinterCondition{}}
                                       : std::vector<PrinterCondition>{});
    }
}

// Out of paper before the job, for longer than the stall bound: the link is
// kept, the printer asked each second, and no byte of the job goes before
// the paper is back; then the job goes once and is called printed. The
// same with the paper running out once the job is at the printer: the job
// is not called printed until the paper is back.
TEST(PrinterState, NoPaperTheJobWaitsForItOnTheLink) {
    for (const bool outAfterTheJob : {false, true}) {
        SCOPED_TRACE(outAfterTheJob ? "out after the job" : "out before the job");
        StatusRig rig;
        Sensors sensors;
        auto p = rig.addPrinter("Kitchen Printer", kPropertyWrite);
        p->answers = escPosAnswers(sensors);
        sensors.paperOut = !outAfterTheJob;
        if (outAfterTheJob) {
            p->afterWrite = [&](std::size_t index) {
                if (index == 1) sensors.paperOut = true;
            };
        }
        const double back = 30.0;
        rig.loop().after(back, [&] { sensors.paperOut = false; });
        rig.startAsking(100, StatusLanguage::EscPos, 5.0);
        auto o = rig.finishRun();
        EXPECT_EQ(o.status, 0) << o.line;
        EXPECT_GE(o.endedAt, back);
        EXPECT_LT(o.endedAt, back + kStatusPollSeconds + 0.5);
        EXPECT_EQ(rig.jobBytesReceived(*p), rig.job);
        EXPECT_EQ(rig.count("connect Kitchen Printer"), 1u);
        // Asked about once a second while it waited.
        EXPECT_GE(rig.queriesAt().size(), static_cast<std::size_t>(back / kStatusPollSeconds) - 1);
        auto told = std::vector<PrinterCondition>{paperOut(), PrinterCondition{}};
        if (outAfterTheJob) told.insert(told.begin(), PrinterCondition{});
        EXPECT_EQ(rig.heard, told);
        for (const auto& w : rig.stack.writes()) {
            if (!isQuery(w.bytes, StatusLanguage::EscPos)) {
                if (outAfterTheJob) {
                    EXPECT_LT(w.at, 1.0);
                } else {
                    EXPECT_GE(w.at, back) << "a byte of the job went while the paper was out";
                }
            }
        }
    }
}

// An ESC/POS printer that answered is told to report changes itself before
// the job, since no query may go while the job is part-way: its paper runs
// out mid-job, it stops taking bytes and says so, and says so again once
// the paper is back. The job waits on its link past the stall bound, goes
// on whole and once, and the run tells the printer to stop reporting in
// turn behind the job's last byte.
TEST(PrinterState, PaperOutPartWayIsHeardFromThePrinter) {
    StatusRig rig;
    Sensors sensors;
    auto p = rig.addPrinter("Kitchen Printer", kBoth);
    p->answers = escPosAnswers(sensors);
    p->queueCapacity = 4;
    const std::vector<std::uint8_t> reportsPaperOut{0x18, 0x00, 0x0C, 0x00}, reportsReady{0x10, 0x00, 0x00, 0x00};
    std::size_t pausedAt = 0;
    p->afterWrite = [&, p = p.get()](std::size_t index) {
        if (index != 4) return;
        pausedAt = index;
        sensors.paperOut = true;
        p->drainEach = std::nullopt;
        p->saysPaused = true;
        p->say(reportsPaperOut);
    };
    const double back = 25.0;
    rig.loop().after(back, [&, p] {
        sensors.paperOut = false;
        p->saysPaused = false;
        p->drainEach = 0.0;
        p->setQueueCapacity(1000);
        p->say(reportsReady);
    });
    rig.startAsking(3000, StatusLanguage::EscPos, 5.0);
    auto o = rig.finishRun();
    EXPECT_EQ(o.status, 0) << o.line;
    EXPECT_GT(o.endedAt, back);
    ASSERT_EQ(pausedAt, 4u) << "the job must be part-way when the paper runs out";
    EXPECT_EQ(rig.heard, (std::vector<PrinterCondition>{PrinterCondition{}, paperOut(), PrinterCondition{}}));
    EXPECT_EQ(rig.jobBytesReceived(*p), rig.job);
    EXPECT_EQ(rig.count("connect Kitchen Printer"), 1u);
    const auto& writes = rig.stack.writes();
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(writes[1].bytes, drivers::automaticStatus(true)) << "told to report before the job's first byte";
    auto off = drivers::automaticStatus(false);
    const auto query = drivers::statusQuery(StatusLanguage::EscPos);
    off.insert(off.end(), query.begin(), query.end());
    EXPECT_EQ(writes.back().bytes, off) << "told to stop behind the job's last byte, and asked";
    std::size_t queries = 0;
    for (const auto& w : writes) queries += isQuery(w.bytes, StatusLanguage::EscPos) ? 1 : 0;
    EXPECT_EQ(queries, 2u) << "no query while the job was part-way";
}

// A TSPL status byte may be 0x11 or 0x13, XON's and XOFF's values: as the
// answer to a query it is the answer (0x11: head open, paused).
TEST(PrinterState, TsplAnswerOfXonValueIsAnAnswer) {
    StatusRig rig;
    auto p = rig.addPrinter("Kitchen Labels", kPropertyWrite);
    bool headOpen = true;
    p->answers = [&](const std::vector<std::uint8_t>& bytes) -> std::vector<std::uint8_t> {
        if (!isQuery(bytes, StatusLanguage::Tspl)) return {};
        return {static_cast<std::uint8_t>(headOpen ? 0x11 : 0x00)};
    };
    rig.loop().after(3.0, [&] { headOpen = false; });
    rig.startAsking(50, StatusLanguage::Tspl);
    auto o = rig.finishRun();
    EXPECT_EQ(o.status, 0) << o.line;
    EXPECT_GE(o.endedAt, 3.0);
    ASSERT_EQ(rig.heard.size(), 2u);
    EXPECT_TRUE(rig.heard[0].coverOpen && rig.heard[0].other);
    EXPECT_TRUE(rig.heard[1].canPrint());
    EXPECT_EQ(rig.jobBytesReceived(*p, StatusLanguage::Tspl), rig.job);
}

// An answer that comes after the bound is too late: the printer counts as
// silent, and is not asked again after the job. One that comes cut short
// (two of three bytes) is no answer either.
TEST(PrinterState, LateOrPartAnswersCountAsSilence) {
    for (const bool late : {true, false}) {
        SCOPED_TRACE(late ? "late" : "cut short");
        StatusRig rig;
        Sensors sensors;
        sensors.paperOut = true;  // were it heard, the job would wait
        auto p = rig.addPrinter("Kitchen Printer", kPropertyWrite);
        auto whole = escPosAnswers(sensors);
        p->answers = [whole, late](const std::vector<std::uint8_t>& bytes) {
            auto said = whole(bytes);
            if (!late && !said.empty()) said.pop_back();
            return said;
        };
        if (late) p->answerDelay = kStatusAnswerSeconds + 0.2;
        rig.startAsking(100);
        auto o = rig.finishRun();
        EXPECT_EQ(o.status, 0) << o.line;
        EXPECT_EQ(rig.queriesAt().size(), 1u);
        EXPECT_TRUE(rig.heard.empty());
        EXPECT_EQ(rig.jobBytesReceived(*p), rig.job);
    }
}

// A run that is to ask the printer after its job keeps its link until the
// answer, though another run waits: the question needs the link, and the
// next job's bytes must not come between it and its answer. A silent
// printer's run, which will not ask, hands it on once its job is proven.
TEST(PrinterState, LinkHandedOnOnlyOnceTheQuestionsAreOver) {
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "answers" : "silent");
        StatusRig rig;
        Sensors sensors;
        rig.stack.runWaiting = true;
        auto p = rig.addPrinter("Kitchen Printer", kBoth);
        p->tellsInFlight = true;
        if (answers) p->answers = escPosAnswers(sensors);
        rig.startAsking(300);
        auto o = rig.finishRun();
        EXPECT_EQ(o.status, 0) << o.line;
        EXPECT_EQ(rig.queriesAt().size(), answers ? 2u : 1u);
        EXPECT_EQ(rig.count("hand on Kitchen Printer"), answers ? 0u : 1u);
        EXPECT_EQ(rig.jobBytesReceived(*p), rig.job);
    }
}

// The link lost while the printer is asked after a confirmed job: the job
// was at the printer, and is called printed, not sent again.
TEST(PrinterState, LinkLostWhileAskedAfterTheJobIsPrinted) {
    StatusRig rig;
    auto p = rig.addPrinter("Kitchen Printer", kPropertyWrite);
    p->afterWrite = [p = p.get(), &rig](std::size_t index) {
        if (index > 0 && isQuery(rig.stack.writes()[index].bytes, StatusLanguage::EscPos))
            p->dropLink(Error{"Connection timed out"});
    };
    rig.startAsking(100);
    auto o = rig.finishRun();
    EXPECT_EQ(o.status, 0) << o.line;
    EXPECT_NE(o.line.find("confirmed"), std::string::npos);
}

}  // namespace
}  // namespace quill::printer
