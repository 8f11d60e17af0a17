/*
 * Runs the command-line front end inside the test against a simulated Bluetooth stack with one
 * printer. A test hands run() an argument list, then checks the exit status, the captured streams
 * and what reached the printer. runFrontEnd gets a function that makes the platform, and the
 * fixture counts its calls, which shows that bad arguments are rejected before Bluetooth is
 * touched. Status 0 is success, 64, 65 and 66 are bad usage, data and input file, 2 is a timeout
 * and 3 unavailable Bluetooth. Clearing the streams between runs leaves the stack's record and
 * platformsMade as they were.
 */
#include "cli/front_end.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/payload.h"
#include "delivery/job_file.h"
#include "platform/sim/sim_stack.h"
#include "tests/captured_streams.h"
#include "tests/lent_platform.h"

namespace quill::cli {
namespace {

using platform::Uuid;

using test_support::CapturedStreams;
using test_support::LentPlatform;

// One printer in range, named "KITCHEN-PRN 01", with one characteristic
// (2AF1) that takes writes with response.
class FrontEnd : public ::testing::Test {
protected:
    void SetUp() override {
        printer = stack.addPeripheral("KITCHEN-PRN 01", "kitchen");
        printer->serviceList = std::vector{std::make_shared<sim::SimService>(
            Uuid::fromShort(0x18F0),
            std::vector{std::make_shared<sim::SimCharacteristic>(Uuid::fromShort(0x2AF1), platform::kPropertyWrite)})};
        // mkdtemp overwrites the six X in place, so the path has to be a writable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "quill-front-end-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Set after mkdtemp has succeeded, so that TearDown removes the directory made here and
        // nothing else.
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // args starts with the program name, as argv does. The platform is lent the fixture's stack,
    // so the writes can still be read once the run has ended.
    int run(std::vector<std::string> args) {
        return runFrontEnd(args, streams, [this] {
            ++platformsMade;
            return std::make_unique<LentPlatform>(stack);
        });
    }

    // A rejected argument: its one line on standard error, and no Bluetooth.
    void expectRejected(const std::string& line) {
        EXPECT_EQ(streams.err, line);
        EXPECT_EQ(streams.out, "");
        // The line has to go out in a single write.
        EXPECT_EQ(streams.writes, 1);
        EXPECT_EQ(platformsMade, 0);
        EXPECT_TRUE(stack.requests().empty());
    }

    sim::SimStack stack;
    std::shared_ptr<sim::SimPeripheral> printer;
    CapturedStreams streams;
    int platformsMade = 0;
    std::filesystem::path dir;  // private scratch files
};

const std::string kUsage = "Usage: quillpost <device-name> <base64-payload|--probe|@file>\n";
const std::string kReady = "BLE printer ready: KITCHEN-PRN 01 via 2AF1.\n";

TEST_F(FrontEnd, TooFewArgumentsIsAUsageError) {
    // The usage line names quillpost even when the program is started as /opt/bin/qp, and an empty
    // list, without even a program name, gets the same answer.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"quillpost"},
        {"/opt/bin/qp", "kitchen"},
        {"quillpost", "--help"},
    };
    for (const auto& args : cases) {
        streams = {};
        EXPECT_EQ(run(args), 64) << args.size();
        expectRejected(kUsage);
    }
}

TEST_F(FrontEnd, InvalidBase64IsADataError) {
    // The probe option has to be spelled exactly; near misses are taken as base64 and fail.
    // Decoding is strict too: Zm9v alone is valid base64, but is refused with a line break after
    // it, and Zm9 lacks its padding.
    for (const char* payload : {"--Probe", "--probe ", "--help", "Zm9v\n", "Zm9", "Zm@v"}) {
        streams = {};
        EXPECT_EQ(run({"quillpost", "kitchen", payload}), 65) << payload;
        expectRejected("Invalid base64 payload.\n");
    }
}

TEST_F(FrontEnd, UnreadableFileIsANoInputError) {
    EXPECT_EQ(run({"quillpost", "kitchen", "@" + (dir / "missing.bin").string()}), 66);
    expectRejected("Could not read payload file: No such file or directory\n");

    streams = {};
    EXPECT_EQ(run({"quillpost", "kitchen", "@"}), 66);
    expectRejected("Could not read payload file: No such file or directory\n");
}

// An endless source or a file past the bound ends the run before any
// Bluetooth activity, instead of filling memory.
TEST_F(FrontEnd, PayloadFilePastTheBoundIsANoInputError) {
    const std::filesystem::path huge = dir / "huge.bin";
    std::ofstream(huge, std::ios::binary).close();
    // One byte past the bound. /dev/zero never ends, so the limit has to hold while reading and
    // can't rest on a file size alone.
    std::filesystem::resize_file(huge, delivery::kMaxJobBytes + 1);  // sparse: no disk used
    for (const std::string& path : {std::string("/dev/zero"), huge.string()}) {
        streams = {};
        EXPECT_EQ(run({"quillpost", "kitchen", "@" + path}), 66) << path;
        expectRejected("Could not read payload file: File too large\n");
    }
}

TEST_F(FrontEnd, ProbeAndEmptyPayloadsOnlyReportReadiness) {
    for (const char* payload : {"--probe", ""}) {
        streams = {};
        EXPECT_EQ(run({"quillpost", "kitchen", payload}), 0) << payload;
        EXPECT_EQ(streams.out, kReady) << payload;
        EXPECT_EQ(streams.err, "");
        EXPECT_TRUE(stack.writes().empty());
    }
    // One platform for each run: a probe does go to Bluetooth, though it sends no data.
    EXPECT_EQ(platformsMade, 2);
}

TEST_F(FrontEnd, DecodedPayloadReachesThePrinterAndExtraArgumentsAreIgnored) {
    // The base64 text decodes to 1B 40 48 65 6C 6C 6F 0A, the eight bytes expected below.
    EXPECT_EQ(run({"quillpost", "kitchen", "G0BIZWxsbwo=", "--probe", "@nothing"}), 0);
    EXPECT_EQ(streams.out, "BLE write confirmed by KITCHEN-PRN 01 via 2AF1.\n");
    EXPECT_EQ(streams.err, "");
    const std::vector<std::uint8_t> expected = {0x1B, '@', 'H', 'e', 'l', 'l', 'o', '\n'};
    EXPECT_EQ(printer->received(), expected);
}

// QUILLPOST_RATE for the one run, unset again afterwards.
class RateVariable {
public:
    explicit RateVariable(const char* value) { ::setenv(kRateVariable, value, 1); }
    ~RateVariable() { ::unsetenv(kRateVariable); }
    // A copy's destructor would unset the variable while the original still needs it.
    RateVariable(const RateVariable&) = delete;
    RateVariable& operator=(const RateVariable&) = delete;
};

TEST_F(FrontEnd, RateOutsideItsRangeIsAUsageError) {
    for (const char* value : {"fast", "99", "8000 bytes", "-1"}) {
        streams = {};
        RateVariable rate(value);
        EXPECT_EQ(run({"quillpost", "kitchen", "--probe"}), 64) << value;
        expectRejected(std::string(kRateLine));
    }
}

// Paced, the job's writes spread over its length at the rate, and the run
// ends with its usual line; an empty value is no pace.
TEST_F(FrontEnd, RatePacesTheWrites) {
    const std::string payload = "@" + (dir / "job.bin").string();
    std::ofstream(dir / "job.bin", std::ios::binary) << std::string(1000, 'x');
    {
        RateVariable rate("500");
        EXPECT_EQ(run({"quillpost", "kitchen", payload}), 0);
    }
    EXPECT_EQ(streams.out, "BLE write confirmed by KITCHEN-PRN 01 via 2AF1.\n");
    ASSERT_GT(stack.writes().size(), 2u);
    const double paced = stack.writes().back().at - stack.writes().front().at;
    // The last write is due once the bytes before it have had their time at 500 a second. If it
    // carried 100 bytes, the span would have to be at least 900 / 500 = 1.8 seconds; 1e-3 allows
    // for rounding.
    EXPECT_GE(paced, (1000.0 - static_cast<double>(stack.writes().back().bytes.size())) / 500.0 - 1e-3);

    streams = {};
    // The stack keeps the writes of both runs, so those of the second begin at this index.
    const std::size_t first = stack.writes().size();
    RateVariable empty("");
    EXPECT_EQ(run({"quillpost", "kitchen", payload}), 0);
    ASSERT_GT(stack.writes().size(), first);
    EXPECT_LT(stack.writes().back().at - stack.writes()[first].at, paced / 2);
}

TEST_F(FrontEnd, FilePayloadReachesThePrinter) {
    const std::filesystem::path file = dir / "job.bin";
    // Eight bytes, with the length given because the literal holds a NUL; the NUL and FF show that
    // the file is passed on as raw bytes.
    const std::string job("\x1B@\0\xFFjob\n", 8);
    // The temporary stream closes at the end of this statement, so the whole job is written before
    // the run opens the file.
    std::ofstream(file, std::ios::binary) << job;

    EXPECT_EQ(run({"quillpost", "kitchen", "@" + file.string()}), 0);
    EXPECT_EQ(streams.out, "BLE write confirmed by KITCHEN-PRN 01 via 2AF1.\n");
    EXPECT_EQ(printer->received(), std::vector<std::uint8_t>(job.begin(), job.end()));
}

// The device name is not examined: an empty or blank one reaches the printer
// object unchanged, matches nothing and runs into the deadline.
TEST_F(FrontEnd, DeviceNameGoesToThePrinterUnchanged) {
    for (const char* name : {"", "   "}) {
        streams = {};
        EXPECT_EQ(run({"quillpost", name, "--probe"}), 2);
        // The name is put in as given, so the empty one leaves "to ." at the end of the message.
        EXPECT_EQ(streams.err, std::string("Timed out finding or writing to ") + name + ".\n");
        EXPECT_EQ(streams.out, "");
    }
}

TEST_F(FrontEnd, ReturnsThePrinterObjectsStatus) {
    stack.adapterState = platform::kStateUnsupported;
    EXPECT_EQ(run({"quillpost", "kitchen", "--probe"}), 3);
    EXPECT_EQ(streams.err, "Bluetooth is unavailable (state 2).\n");
    EXPECT_EQ(streams.out, "");
    // Unlike a rejected argument, this failure comes after the platform is made, since the
    // adapter's state is read through it.
    EXPECT_EQ(platformsMade, 1);
}

}  // namespace
}  // namespace quill::cli
