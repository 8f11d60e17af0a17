/*
 * Checks how sanitizeLine makes a message fit to show as one line: ordinary text passes through
 * byte for byte, while control characters, line separators and malformed UTF-8 come out as
 * replacement characters. Each row of the table becomes its own test and compares the whole
 * returned string.
 */
#include "printer/display_text.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/case_name.h"

namespace quill::printer {
namespace {

// U+FFFD in UTF-8, three bytes.
const std::string kReplacement = "\xEF\xBF\xBD";

struct Case {
    const char* what;
    std::string message;
    std::string line;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class SanitizeLine : public ::testing::TestWithParam<Case> {};

TEST_P(SanitizeLine, Table) {
    const Case& c = GetParam();
    EXPECT_EQ(sanitizeLine(c.message), c.line);
}

// A well-formed control character gives one replacement however many bytes it has (C2 85 gives
// one), but the encoded surrogate ED A0 80 gives three, one for each byte. The row with a NUL
// passes its length, 10, since the literal would otherwise end there. "\x9F" and "e" are separate
// literals because the hex escape would otherwise take in the e.
INSTANTIATE_TEST_SUITE_P(
    Cases, SanitizeLine,
    ::testing::Values(
        Case{"empty", "", ""},
        Case{"printable ASCII unchanged", "Could not connect to KITCHEN-PRN 01: Host is down",
             "Could not connect to KITCHEN-PRN 01: Host is down"},
        Case{"valid non-ASCII unchanged", "Caf\xC3\xA9 \xF0\x9F\x96\xA8 stra\xC3\x9F" "e",
             "Caf\xC3\xA9 \xF0\x9F\x96\xA8 stra\xC3\x9F" "e"},
        Case{"newline and carriage return", "name\r\nInjected: 0", "name" + kReplacement + kReplacement + "Injected: 0"},
        Case{"tab, escape and NUL", std::string("a\tb\x1B[2Jc\0d", 10),
             "a" + kReplacement + "b" + kReplacement + "[2Jc" + kReplacement + "d"},
        Case{"unit separator is the last C0 control", "a\x1F b", "a" + kReplacement + " b"},
        Case{"DEL", "a\x7F", "a" + kReplacement},
        Case{"C1 controls from NEL to APC", "a\xC2\x85 b\xC2\x9F", "a" + kReplacement + " b" + kReplacement},
        Case{"first character after C1 is kept", "\xC2\xA0", "\xC2\xA0"},
        Case{"line and paragraph separators", "a\xE2\x80\xA8 b\xE2\x80\xA9", "a" + kReplacement + " b" + kReplacement},
        Case{"stray continuation byte", "a\x85z", "a" + kReplacement + "z"},
        Case{"truncated sequence at the end", "caf\xC3", "caf" + kReplacement},
        Case{"encoded surrogate", "\xED\xA0\x80", kReplacement + kReplacement + kReplacement}),
    testing_support::caseName<Case>);

}  // namespace
}  // namespace quill::printer
