// What CUPS asks of the backend (its arguments and the queue's device URI),
// and what the backend does after each attempt of the printer object.

#include "cups/backend_request.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "cups/attempt_outcome.h"
#include "tests/case_name.h"

namespace quill::cups_backend {

// Found by argument-dependent lookup, so it lives beside NextStep.
void PrintTo(NextStep step, std::ostream* os);
void PrintTo(NextStep step, std::ostream* os) {
    constexpr const char* kNames[] = {"Done", "WaitForPrinter", "SendAgainWhole", "GiveUp", "Stopped"};
    *os << kNames[static_cast<int>(step)];
}

namespace {

using testing_support::caseName;

// ---------------------------------------------------------------- arguments

struct ArgumentsCase {
    const char* what;
    std::vector<std::string> args;
    // Absent: BadArguments; a job without id: ListDevices.
    std::optional<PrintJob> expected;
};

void PrintTo(const ArgumentsCase& c, std::ostream* os) { *os << c.what; }

const PrintJob kList{};  // stands for ListDevices in the table

std::vector<std::string> jobArgs(std::string copies) {
    return {"quillpost", "42", "alice", "receipt", std::move(copies), "media=roll"};
}
std::vector<std::string> withFile(std::vector<std::string> args) {
    args.push_back("/var/spool/cups/d00042-001");
    return args;
}

class Arguments : public ::testing::TestWithParam<ArgumentsCase> {};

TEST_P(Arguments, Table) {
    const auto& c = GetParam();
    const auto request = parseArguments(c.args);
    if (!c.expected) {
        EXPECT_TRUE(std::holds_alternative<BadArguments>(request));
        return;
    }
    if (c.expected->jobId.empty()) {
        EXPECT_TRUE(std::holds_alternative<ListDevices>(request));
        return;
    }
    const auto* job = std::get_if<PrintJob>(&request);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->jobId, c.expected->jobId);
    EXPECT_EQ(job->copies, c.expected->copies);
    EXPECT_EQ(job->file, c.expected->file);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Arguments,
    ::testing::Values(
        ArgumentsCase{"program name alone lists devices", {"quillpost"}, kList},
        ArgumentsCase{"six: job on standard input", jobArgs("1"), PrintJob{"42", 1, std::nullopt}},
        ArgumentsCase{"seven: job in a file", withFile(jobArgs("3")),
                      PrintJob{"42", 3, "/var/spool/cups/d00042-001"}},
        ArgumentsCase{"leading zeros", jobArgs("007"), PrintJob{"42", 7, std::nullopt}},
        ArgumentsCase{"none at all", {}, std::nullopt},
        ArgumentsCase{"two", {"quillpost", "42"}, std::nullopt},
        ArgumentsCase{"five", {"quillpost", "42", "alice", "receipt", "1"}, std::nullopt},
        ArgumentsCase{"eight", {"quillpost", "42", "alice", "receipt", "1", "", "f", "extra"}, std::nullopt},
        ArgumentsCase{"zero copies", jobArgs("0"), std::nullopt},
        ArgumentsCase{"negative copies", jobArgs("-2"), std::nullopt},
        ArgumentsCase{"copies empty", jobArgs(""), std::nullopt},
        ArgumentsCase{"copies with a sign", jobArgs("+2"), std::nullopt},
        ArgumentsCase{"copies with a space", jobArgs(" 2"), std::nullopt},
        ArgumentsCase{"copies with a tail", jobArgs("2x"), std::nullopt},
        ArgumentsCase{"copies a fraction", jobArgs("1.5"), std::nullopt},
        ArgumentsCase{"copies past int", jobArgs("99999999999"), std::nullopt},
        ArgumentsCase{"bad copies with a file", withFile(jobArgs("none")), std::nullopt}),
    caseName<ArgumentsCase>);

// ---------------------------------------------------------------- device URI

struct UriCase {
    const char* what;
    std::string uri;
    // Absent: the URI is refused.
    std::optional<std::string> nameFragment;
};

void PrintTo(const UriCase& c, std::ostream* os) { *os << c.what; }

class DeviceUri : public ::testing::TestWithParam<UriCase> {};

TEST_P(DeviceUri, Table) {
    const auto& c = GetParam();
    const auto parsed = targetFromDeviceUri(c.uri);
    if (!c.nameFragment) {
        const auto* bad = std::get_if<BadUri>(&parsed);
        ASSERT_NE(bad, nullptr) << c.uri;
        EXPECT_FALSE(bad->reason.empty());
        return;
    }
    const auto* target = std::get_if<printer::PrinterTarget>(&parsed);
    ASSERT_NE(target, nullptr) << c.uri << ": " << std::get<BadUri>(parsed).reason;
    EXPECT_EQ(target->address, "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(target->label, "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(target->nameFragment, *c.nameFragment);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceUri,
    ::testing::Values(
        // Accepted: the address as 12 hex digits, any case.
        UriCase{"upper case", "quillpost://AABBCCDDEEFF", ""},
        UriCase{"lower case", "quillpost://aabbccddeeff", ""},
        UriCase{"mixed case", "quillpost://aAbBcCdDeEfF", ""},
        UriCase{"trailing slash", "quillpost://AABBCCDDEEFF/", ""},
        UriCase{"name fragment", "quillpost://AABBCCDDEEFF?name=Kitchen", "Kitchen"},
        UriCase{"name after a slash", "quillpost://AABBCCDDEEFF/?name=Kitchen", "Kitchen"},
        UriCase{"name percent-decoded", "quillpost://AABBCCDDEEFF?name=Caf%C3%a9%20Bar", "Caf\xC3\xA9 Bar"},
        UriCase{"escaped ampersand stays in the name", "quillpost://AABBCCDDEEFF?name=Tom%26Jerry", "Tom&Jerry"},
        UriCase{"escape at the very end", "quillpost://AABBCCDDEEFF?name=Bar%21", "Bar!"},
        // Refused.
        UriCase{"empty", "", std::nullopt},
        UriCase{"wrong scheme", "ipp://AABBCCDDEEFF", std::nullopt},
        UriCase{"scheme without slashes", "quillpost:AABBCCDDEEFF", std::nullopt},
        UriCase{"no address", "quillpost://", std::nullopt},
        UriCase{"eleven digits", "quillpost://AABBCCDDEEF", std::nullopt},
        UriCase{"thirteen digits", "quillpost://AABBCCDDEEFF0", std::nullopt},
        UriCase{"colons", "quillpost://AA:BB:CC:DD:EE:FF", std::nullopt},
        UriCase{"not hex", "quillpost://AABBCCDDEEFG", std::nullopt},
        UriCase{"a port", "quillpost://AABBCCDDEEFF:631", std::nullopt},
        UriCase{"a user", "quillpost://lp@AABBCCDDEEFF", std::nullopt},
        UriCase{"a path", "quillpost://AABBCCDDEEFF/kitchen", std::nullopt},
        UriCase{"unknown option", "quillpost://AABBCCDDEEFF?model=TM-T20", std::nullopt},
        UriCase{"unknown option after the name", "quillpost://AABBCCDDEEFF?name=Kitchen&x=1", std::nullopt},
        UriCase{"empty name", "quillpost://AABBCCDDEEFF?name=", std::nullopt},
        UriCase{"broken escape", "quillpost://AABBCCDDEEFF?name=%Z1", std::nullopt},
        UriCase{"escape cut short", "quillpost://AABBCCDDEEFF?name=Bar%0", std::nullopt},
        UriCase{"lone percent", "quillpost://AABBCCDDEEFF?name=Bar%", std::nullopt},
        UriCase{"escaped NUL", "quillpost://AABBCCDDEEFF?name=Bar%00", std::nullopt}),
    caseName<UriCase>);

TEST(DeviceUri, NamesTheAddressItIsMadeFor) {
    EXPECT_EQ(deviceUriFor("AA:BB:CC:DD:EE:FF"), "quillpost://AABBCCDDEEFF");
    const auto back = targetFromDeviceUri(deviceUriFor("01:23:45:67:89:AB"));
    ASSERT_TRUE(std::holds_alternative<printer::PrinterTarget>(back));
    EXPECT_EQ(std::get<printer::PrinterTarget>(back).address, "01:23:45:67:89:AB");
}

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

}  // namespace
}  // namespace quill::cups_backend
