// A spooled job carried to the printer across attempts, on the simulated
// stack, as CUPS is told of it: waiting for a printer that is away, sending
// a cut job again whole, giving up, stopping, and a slow link with no fixed
// deadline.

#include "cups/job_delivery.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <cups/backend.h>
#include <gtest/gtest.h>

#include "platform/sim/sim_stack.h"
#include "printer/ble_printer.h"
#include "tests/case_name.h"
#include "tests/status_writes.h"
#include "tests/delivery_bench.h"

namespace quill::cups_backend {
namespace {

using delivery::kFirstWaitSeconds;
using delivery::kMostSendsAgain;
using delivery::kStallSeconds;
using platform::Error;
using sim::SimPeripheral;
using sim::SimStack;
using testing_support::bytesOf;
using testing_support::caseName;
using testing_support::kAddress;
using testing_support::kSigterm;
using testing_support::SimPause;

constexpr int kCupsOk = CUPS_BACKEND_OK;
constexpr int kCupsFailed = CUPS_BACKEND_FAILED;

const std::string kSetReason = "STATE: +connecting-to-device";
const std::string kClearReason = "STATE: -connecting-to-device";

bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

struct CupsLine {
    std::string text;  // without its newline
    double at = 0.0;
};

// What the backend tells CUPS: one line per write, all on standard error.
class CupsLines final : public platform::Streams {
public:
    explicit CupsLines(sim::SimLoop& loop) : loop_(loop) {}
    void writeOut(std::string_view bytes) override { ADD_FAILURE() << "on standard output: " << bytes; }
    void writeErr(std::string_view bytes) override {
        EXPECT_TRUE(bytes.ends_with('\n') && bytes.find('\n') == bytes.size() - 1) << "one whole line: " << bytes;
        all.push_back({std::string(bytes.substr(0, bytes.size() - 1)), loop_.now()});
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& line : all) out.push_back(line.text);
        return out;
    }
    std::size_t count(std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& line : all) n += startsWith(line.text, prefix) ? 1 : 0;
        return n;
    }
    std::vector<CupsLine> all;

private:
    sim::SimLoop& loop_;
};

class Delivery : public testing_support::DeliveryBench {
protected:
    // Delivers `bytes` to the printer named by its device URI, then checks
    // what every delivery must: each line one of CUPS's kinds, a reason set
    // once and cleared, and the last line saying how it ended.
    int deliver(const std::vector<std::uint8_t>& bytes) {
        const int status = deliverJob(target(), bytes, lines, platforms(), pause);
        bool reasonSet = false;
        for (const auto& line : lines.texts()) {
            if (line == kSetReason) {
                EXPECT_FALSE(reasonSet) << "the reason is set once";
                reasonSet = true;
            } else if (line == kClearReason) {
                EXPECT_TRUE(reasonSet) << "only a reason that was set is cleared";
                reasonSet = false;
            } else {
                EXPECT_TRUE(startsWith(line, "INFO: ") || startsWith(line, "WARNING: ") || startsWith(line, "ERROR: "))
                    << line;
            }
        }
        EXPECT_FALSE(reasonSet) << "the reason is cleared before the end";
        EXPECT_FALSE(lines.all.empty());
        if (!lines.all.empty()) {
            const std::string& last = lines.all.back().text;
            EXPECT_TRUE(startsWith(last, status == kCupsFailed ? "ERROR: " : "INFO: ")) << last;
        }
        return status;
    }

    // The printer holds cut copies of the job, each a start of it, then
    // the whole job once when `whole`.
    void expectCutsThenWhole(const std::vector<std::uint8_t>& sent, std::size_t cuts, std::size_t cutLength,
                             bool whole) {
        std::vector<std::uint8_t> expected;
        for (std::size_t i = 0; i < cuts; ++i) {
            expected.insert(expected.end(), sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(cutLength));
        }
        if (whole) expected.insert(expected.end(), sent.begin(), sent.end());
        EXPECT_EQ(printer->received(), expected);
    }

    static std::string connecting() { return "INFO: Connecting to " + std::string(kAddress) + "."; }
    std::string sending(std::size_t size) const {
        return "INFO: Sending " + std::to_string(size) + " bytes to " + kAddress + ".";
    }
    static std::string delivered(const std::string& how) {
        return "INFO: BLE write " + how + " by Kitchen Printer via " + printer::preferredCharacteristic.toString() + ".";
    }

    CupsLines lines{stack.simLoop()};
};

// ---------------------------------------------------------------- a printer that is away

struct AwayCase {
    const char* what;
    std::function<void(SimStack&, SimPeripheral&)> script;
    std::string reason;  // the printer object's line for each failed attempt
    std::vector<double> waits;
};

void PrintTo(const AwayCase& c, std::ostream* os) { *os << c.what; }

class PrinterAway : public Delivery, public ::testing::WithParamInterface<AwayCase> {};

// Each attempt that finds nothing of the printer is followed by a longer
// wait, up to the longest; the queue shows that it is connecting, once,
// until the job is under way.
TEST_P(PrinterAway, JobWaitsForItAndArrivesWholeOnce) {
    const auto& c = GetParam();
    c.script(stack, *printer);
    EXPECT_EQ(deliver(job), kCupsOk);

    EXPECT_EQ(pause.waits, c.waits);
    EXPECT_EQ(attempts, static_cast<int>(c.waits.size()) + 1);
    EXPECT_EQ(printer->received(), job);
    std::size_t written = 0;
    for (const auto& w : stack.writes()) written += w.bytes.size();
    EXPECT_EQ(written, job.size()) << "no byte went out before the printer was back";

    std::vector<std::string> expected = {kSetReason, connecting()};
    for (double wait : c.waits) {
        expected.push_back("INFO: Waiting for the printer: " + c.reason + " Trying again in " +
                           std::to_string(static_cast<int>(wait)) + " s.");
        expected.push_back(connecting());
    }
    expected.push_back(kClearReason);
    expected.push_back(sending(job.size()));
    expected.push_back(delivered("confirmed"));
    EXPECT_EQ(lines.texts(), expected);
}

// Failed attempts take 15 s (scanning in vain) or a moment (refused at
// once): the printer is back at 160 s or 100 s.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrinterAway,
    ::testing::Values(
        AwayCase{"not advertising",
                 [](SimStack& s, SimPeripheral& p) {
                     p.advertising = false;
                     s.simLoop().after(160.0, [&p] { p.advertising = true; });
                 },
                 "Timed out finding or writing to AA:BB:CC:DD:EE:FF.", {2, 4, 8, 16, 30, 30}},
        AwayCase{"adapter off",
                 [](SimStack& s, SimPeripheral&) {
                     s.adapterState = platform::kStatePoweredOff;
                     s.changeAdapterState(100.0, platform::kStatePoweredOn);
                 },
                 "Bluetooth is unavailable (state 4).", {2, 4, 8, 16, 30, 30, 30}},
        AwayCase{"connection refused",
                 [](SimStack& s, SimPeripheral& p) {
                     p.connectFailure = Error{"Connection refused"};
                     s.simLoop().after(100.0, [&p] { p.connectFailure.reset(); });
                 },
                 "Could not connect to Kitchen Printer: Connection refused", {2, 4, 8, 16, 30, 30, 30}}),
    caseName<AwayCase>);

// ---------------------------------------------------------------- a job cut short

// Cuts the job at the third chunk of an attempt.
using Cut = std::function<void(SimStack&, SimPeripheral&)>;

void dropTheLink(SimStack&, SimPeripheral& p) { p.dropLink(Error{"Connection timed out"}); }
void switchTheAdapterOff(SimStack& s, SimPeripheral&) {
    s.changeAdapterState(0.0, platform::kStatePoweredOff);
    s.changeAdapterState(1.0, platform::kStatePoweredOn);  // back during the wait
}

struct CutCase {
    const char* what;
    Cut cut;
    int cuts;   // how many attempts in a row are cut
    int sends;  // attempts that sent the job
    int status;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.what; }

class CutShort : public Delivery, public ::testing::WithParamInterface<CutCase> {};

// A cut ticket and then a whole one, with a warning for each cut; a
// printer that cuts every copy gets a bounded number of them.
TEST_P(CutShort, JobGoesAgainWholeUpToTheCap) {
    const auto& c = GetParam();
    int cutsLeft = c.cuts;
    printer->afterWrite = [this, &c, &cutsLeft, p = printer.get()](std::size_t index) {
        // Every cut attempt writes three chunks; the whole one comes last.
        if (cutsLeft > 0 && index % 3 == 2) {
            --cutsLeft;
            c.cut(stack, *p);
        }
    };
    EXPECT_EQ(deliver(job), c.status);

    EXPECT_EQ(attempts, c.sends);
    const bool whole = c.status == kCupsOk;
    const std::size_t cutCopies = static_cast<std::size_t>(whole ? c.sends - 1 : c.sends);
    expectCutsThenWhole(job, cutCopies, 40, whole);
    EXPECT_EQ(lines.count("WARNING: "), static_cast<std::size_t>(kMostSendsAgain < c.cuts ? kMostSendsAgain : c.cuts));
    EXPECT_EQ(lines.count(kSetReason), static_cast<std::size_t>(c.sends))
        << "each attempt connects, and its first byte ends that";
    EXPECT_EQ(pause.waits, std::vector<double>(static_cast<std::size_t>(c.sends - 1), kFirstWaitSeconds));
    if (whole) {
        EXPECT_EQ(lines.all.back().text, delivered("confirmed"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CutShort,
                         ::testing::Values(CutCase{"link lost once", dropTheLink, 1, 2, kCupsOk},
                                           CutCase{"adapter off once", switchTheAdapterOff, 1, 2, kCupsOk},
                                           CutCase{"link lost up to the cap", dropTheLink, kMostSendsAgain,
                                                   kMostSendsAgain + 1, kCupsOk},
                                           CutCase{"link lost every time", dropTheLink, 100, kMostSendsAgain + 1,
                                                   kCupsFailed}),
                         caseName<CutCase>);

// ---------------------------------------------------------------- refused, stopped

// Retrying cannot help a printer that refuses the job; the reason set while
// it was away is cleared before the error.
TEST_F(Delivery, RejectedWriteGivesUpAtOnce) {
    printer->advertising = false;
    stack.simLoop().after(16.0, [p = printer.get()] { p->advertising = true; });
    printer->writeErrors = {{3, Error{"Write not permitted"}}};
    EXPECT_EQ(deliver(job), kCupsFailed);

    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(pause.waits, std::vector<double>{kFirstWaitSeconds});
    EXPECT_EQ(lines.count(kSetReason), 1u);
    EXPECT_EQ(lines.all.back().text, "ERROR: Bluetooth printer rejected the write: Write not permitted");
    EXPECT_EQ(stack.writes().size(), 4u) << "nothing more was sent";
}

struct StopCase {
    const char* what;
    int signal;
    std::function<void(SimStack&, SimPeripheral&, SimPause&)> script;
    int attempts;
    std::string lastLine;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.what; }

class Stopped : public Delivery, public ::testing::WithParamInterface<StopCase> {};

// A stop signal (cancel, hold, CUPS stopping) ends the job where it is,
// with no further attempt.
TEST_P(Stopped, EndsAtOnceWithTheSignalsStatus) {
    const auto& c = GetParam();
    c.script(stack, *printer, pause);
    EXPECT_EQ(deliver(job), printer::kStatusSignalBase + c.signal);
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(lines.all.back().text, c.lastLine);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Stopped,
    ::testing::Values(
        StopCase{"while waiting for the printer", kSigterm,
                 [](SimStack&, SimPeripheral& p, SimPause& pause) {
                     p.advertising = false;
                     pause.stopOnWait = 2;
                 },
                 2, "INFO: Stopped while waiting for the printer."},
        StopCase{"while waiting after a cut", 2,
                 [](SimStack&, SimPeripheral& p, SimPause& pause) {
                     p.afterWrite = [&p](std::size_t index) {
                         if (index == 2) p.dropLink(Error{"Connection timed out"});
                     };
                     pause.stopOnWait = 1;
                     pause.stopSignal = 2;
                 },
                 1, "INFO: Stopped while waiting for the printer."},
        StopCase{"during an attempt after a wait", kSigterm,
                 [](SimStack& s, SimPeripheral& p, SimPause&) {
                     // Away for the first attempt; the second begins at
                     // 17 s and is mid-job at 17.05 s.
                     p.advertising = false;
                     s.simLoop().after(16.0, [&p] { p.advertising = true; });
                     p.answersWrites = false;
                     s.simLoop().after(17.05, [&s] { s.simLoop().requestStop(kSigterm); });
                 },
                 2, "INFO: Stopped; the link to the printer is dropped."}),
    caseName<StopCase>);

// ---------------------------------------------------------------- a slow link

// Writes without response leave a four-chunk queue one chunk each quarter
// second: 80 bytes/s, so 2000 bytes need 25 s of link time.
class SlowLink : public Delivery {
protected:
    void SetUp() override {
        Delivery::SetUp();
        offer(platform::kPropertyWrite | platform::kPropertyWriteWithoutResponse);
        printer->queueCapacity = 4;
        printer->drainEach = 0.25;
        printer->tellsInFlight = true;
    }
    const std::vector<std::uint8_t> longJob = bytesOf(2000);
};

TEST_F(SlowLink, JobLongerThanOneRunsDeadlineArrivesWhole) {
    EXPECT_EQ(deliver(longJob), kCupsOk);
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(printer->received(), longJob);
    EXPECT_GT(stack.writes().back().at, printer::kDefaultTimeout + 5.0);
    EXPECT_EQ(lines.texts(), (std::vector<std::string>{kSetReason, connecting(), kClearReason,
                                                        sending(longJob.size()), delivered("accepted")}));
}

// A link that stops taking bytes counts as lost once none has moved for the
// stall bound, and the job goes again whole.
TEST_F(SlowLink, StalledLinkCountsAsLost) {
    printer->afterWrite = [p = printer.get()](std::size_t index) {
        if (index == 30) p->drainEach.reset();
    };
    pause.onWait = [p = printer.get()] { p->drainEach = 0.25; };
    EXPECT_EQ(deliver(longJob), kCupsOk);

    EXPECT_EQ(attempts, 2);
    ASSERT_GT(printer->received().size(), longJob.size());
    const std::size_t cut = printer->received().size() - longJob.size();
    expectCutsThenWhole(longJob, 1, cut, true);

    ASSERT_EQ(lines.count("WARNING: "), 1u);
    double warnedAt = 0.0;
    for (const auto& line : lines.all) {
        if (startsWith(line.text, "WARNING: ")) warnedAt = line.at;
    }
    double lastWriteAt = 0.0;
    for (const auto& write : stack.writes()) {
        if (write.at < warnedAt) lastWriteAt = write.at;
    }
    EXPECT_NEAR(warnedAt - lastWriteAt, kStallSeconds, 0.06) << "ended by the stall bound, not before";
}

// ---------------------------------------------------------------- the printer's state

struct StateCase {
    const char* what;
    std::vector<std::uint8_t> jobStart;
    const char* uri;
    bool waits;
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.what; }

// A printer whose roll sensor is read by DLE EOT 4 (and the two before it),
// or by TSPL's ESC !?; it says "out" for its first 25 s.
class PrinterState : public testing_support::DeliveryBench, public ::testing::WithParamInterface<StateCase> {
protected:
    static constexpr double kPaperBackAt = 25.0;
    static bool isQuery(const std::vector<std::uint8_t>& bytes) {
        return testing_support::asksStatus(bytes, drivers::StatusLanguage::EscPos) ||
               testing_support::asksStatus(bytes, drivers::StatusLanguage::Tspl);
    }
    void SetUp() override {
        DeliveryBench::SetUp();
        printer->answers = [this](const std::vector<std::uint8_t>& bytes) -> std::vector<std::uint8_t> {
            const bool out = stack.simLoop().now() < kPaperBackAt;
            if (testing_support::asksStatus(bytes, drivers::StatusLanguage::Tspl))
                return {std::uint8_t(out ? 0x04 : 0x00)};
            if (!testing_support::asksStatus(bytes, drivers::StatusLanguage::EscPos)) return {};
            return {std::uint8_t(out ? 0x1A : 0x12), std::uint8_t(out ? 0x32 : 0x12), std::uint8_t(out ? 0x72 : 0x12)};
        };
    }
    CupsLines lines{stack.simLoop()};
};

// The backend knows the job's language by its first bytes. Out of paper, it
// says media-empty-error and why the job waits, on the one link, until the
// paper is back, then sends the job once; a job whose language it cannot
// tell, or a queue whose URI says status=off, goes at once, paper or none.
TEST_P(PrinterState, OutOfPaperTheQueueShowsItAndTheJobWaits) {
    const auto& c = GetParam();
    std::vector<std::uint8_t> sent = c.jobStart;
    const auto rest = bytesOf(100);
    sent.insert(sent.end(), rest.begin(), rest.end());
    const auto uriTarget = std::get<printer::PrinterTarget>(delivery::targetFromDeviceUri(c.uri));
    EXPECT_EQ(deliverJob(uriTarget, sent, lines, platforms(), pause), kCupsOk);
    EXPECT_EQ(attempts, 1);

    std::vector<std::uint8_t> jobWrites;
    std::size_t queries = 0;
    for (const auto& w : stack.writes()) {
        if (isQuery(w.bytes)) {
            ++queries;
            continue;
        }
        if (testing_support::isStatusWrite(w.bytes, drivers::StatusLanguage::EscPos)) continue;
        if (c.waits) {
            EXPECT_GE(w.at, kPaperBackAt) << "a byte of the job went while the paper was out";
        }
        jobWrites.insert(jobWrites.end(), w.bytes.begin(), w.bytes.end());
    }
    EXPECT_EQ(jobWrites, sent);

    const auto texts = lines.texts();
    const auto set = std::find(texts.begin(), texts.end(), "STATE: +media-empty-error");
    const auto cleared = std::find(texts.begin(), texts.end(), "STATE: -media-empty-error");
    if (!c.waits) {
        EXPECT_EQ(set, texts.end());
        EXPECT_LT(lines.all.back().at, kPaperBackAt);
        EXPECT_EQ(queries, 0u);
        return;
    }
    ASSERT_NE(set, texts.end());
    ASSERT_NE(cleared, texts.end());
    EXPECT_LT(set, cleared);
    EXPECT_NE(std::find(set, cleared, "INFO: The printer is out of paper: the job waits until paper is loaded."),
              cleared);
    EXPECT_NE(std::find(texts.begin(), set, kClearReason), set) << "the printer was reached";
    EXPECT_GE(lines.all.back().at, kPaperBackAt);
}

INSTANTIATE_TEST_SUITE_P(
    Languages, PrinterState,
    ::testing::Values(StateCase{"EscPos", {0x1B, '@'}, "quillpost://aabbccddeeff", true},
                      StateCase{"Tspl", {'S', 'I', 'Z', 'E', ' ', '4', '0', ' ', 'm', 'm', '\r', '\n'},
                                "quillpost://aabbccddeeff", true},
                      StateCase{"UnknownLanguage", {'h', 'e', 'l', 'l', 'o'}, "quillpost://aabbccddeeff", false},
                      StateCase{"StatusOff", {0x1B, '@'}, "quillpost://aabbccddeeff?status=off", false}),
    caseName<StateCase>);

}  // namespace
}  // namespace quill::cups_backend
