// What CUPS asks of the backend: its arguments.

#include "cups/backend_request.h"

#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "tests/case_name.h"

namespace quill::cups_backend {
namespace {

using testing_support::caseName;

// ---------------------------------------------------------------- arguments

struct ArgumentsCase {
    const char* what;
    // The program name counts as the first entry, so a job has six entries, or seven when it names
    // a file.
    std::vector<std::string> args;
    // Absent: BadArguments; a job without id: ListDevices.
    std::optional<PrintJob> expected;
};

// googletest finds this by argument-dependent lookup, so it must stay in the struct's namespace;
// failures then show the row's name instead of raw bytes.
void PrintTo(const ArgumentsCase& c, std::ostream* os) { *os << c.what; }

// The empty jobId is the marker the test branches on, so no row can expect a job whose id is
// empty.
const PrintJob kList{};  // stands for ListDevices in the table

// The copies count stays text, so that rows can pass malformed values such as "2x" or "".
std::vector<std::string> jobArgs(std::string copies) {
    return {"quillpost", "42", "alice", "receipt", std::move(copies), "media=roll"};
}
// Taking the list by value lets the path be appended as seventh entry without touching the
// caller's list.
std::vector<std::string> withFile(std::vector<std::string> args) {
    args.push_back("/var/spool/cups/d00042-001");
    return args;
}

class Arguments : public ::testing::TestWithParam<ArgumentsCase> {};

TEST_P(Arguments, Table) {
    const auto& c = GetParam();
    const auto request = parseArguments(c.args);
    // This check must come first: the next one reads through the optional, which is undefined when
    // it is empty.
    if (!c.expected) {
        EXPECT_TRUE(std::holds_alternative<BadArguments>(request));
        return;
    }
    if (c.expected->jobId.empty()) {
        EXPECT_TRUE(std::holds_alternative<ListDevices>(request));
        return;
    }
    const auto* job = std::get_if<PrintJob>(&request);
    // A fatal assertion, because get_if yields null for any other alternative and the lines below
    // dereference it.
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->jobId, c.expected->jobId);
    EXPECT_EQ(job->copies, c.expected->copies);
    // Without a seventh argument both sides must be nullopt; an empty path would not match.
    EXPECT_EQ(job->file, c.expected->file);
}

// Count and copies are refused separately: "eight" has valid copies but too many entries, while
// "zero copies" has six entries and a bad number. "007" must read as decimal 7, and 99999999999
// exceeds a 32-bit int's 2147483647.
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

}  // namespace
}  // namespace quill::cups_backend
