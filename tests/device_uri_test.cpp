// The device URI both servers name a printer by, as a queue's administrator
// types it, and the URI the printer list gives for an address.

#include "delivery/device_uri.h"

#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "tests/case_name.h"

namespace quill::delivery {
namespace {

using testing_support::caseName;

// One row of the table: a URI and what must come of it. A refused row has no name fragment, so a
// row for an accepted URI without a name gives an empty string there, not nullopt.
struct UriCase {
    const char* what;
    std::string uri;
    // Absent: the URI is refused.
    std::optional<std::string> nameFragment;
    // Left out, it means the target must carry no rate at all. On a refused row it isn't looked
    // at.
    std::optional<double> bytesPerSecond = std::nullopt;
};

// GoogleTest finds this by argument-dependent lookup and shows the row's description in failures;
// without it the struct would print as raw bytes.
void PrintTo(const UriCase& c, std::ostream* os) { *os << c.what; }

class DeviceUri : public ::testing::TestWithParam<UriCase> {};

TEST_P(DeviceUri, Table) {
    const auto& c = GetParam();
    // The result holds either a PrinterTarget or a BadUri, and the two branches below ask for the
    // one the row expects.
    const auto parsed = targetFromDeviceUri(c.uri);
    if (!c.nameFragment) {
        const auto* bad = std::get_if<BadUri>(&parsed);
        ASSERT_NE(bad, nullptr) << c.uri;
        // The wording is left open; a refusal just has to give some reason.
        EXPECT_FALSE(bad->reason.empty());
        // Ends refused rows here, since the checks below dereference c.nameFragment.
        return;
    }
    const auto* target = std::get_if<printer::PrinterTarget>(&parsed);
    // The streamed text is evaluated when the assertion fails, so std::get<BadUri> isn't reached
    // while a target is held, where it would throw.
    ASSERT_NE(target, nullptr) << c.uri << ": " << std::get<BadUri>(parsed).reason;
    // Accepted rows all spell the same address, so one expected value serves: upper case, with
    // colons, whatever case the URI used.
    EXPECT_EQ(target->address, "AA:BB:CC:DD:EE:FF");
    // The label is the address even when the URI gives a name: name=Kitchen ends up in
    // nameFragment.
    EXPECT_EQ(target->label, "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(target->nameFragment, *c.nameFragment);
    EXPECT_EQ(target->bytesPerSecond, c.bytesPerSecond);
}

// Some rows pin a boundary. A rate of 100 passes and 99 is refused; %38000 would decode to 8000
// yet is refused, so a rate takes no escapes while a name does. The NUL row passes its length, 27,
// for 12 characters of scheme, 12 digits, the NUL and two more, because a plain literal would end
// at the NUL.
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
        UriCase{"empty query", "quillpost://AABBCCDDEEFF?", ""},
        UriCase{"a rate", "quillpost://AABBCCDDEEFF?rate=8000", "", 8000.0},
        UriCase{"a rate and a name", "quillpost://AABBCCDDEEFF?name=Kitchen&rate=100", "Kitchen", 100.0},
        UriCase{"a name after the rate", "quillpost://AABBCCDDEEFF/?rate=10000000&name=Bar", "Bar", 10000000.0},
        // Refused.
        UriCase{"empty", "", std::nullopt},
        UriCase{"wrong scheme", "ipp://AABBCCDDEEFF", std::nullopt},
        UriCase{"scheme in capitals", "QUILLPOST://AABBCCDDEEFF", std::nullopt},
        UriCase{"status other than off", "quillpost://AABBCCDDEEFF?status=on", std::nullopt},
        UriCase{"scheme without slashes", "quillpost:AABBCCDDEEFF", std::nullopt},
        UriCase{"no address", "quillpost://", std::nullopt},
        UriCase{"eleven digits", "quillpost://AABBCCDDEEF", std::nullopt},
        UriCase{"thirteen digits", "quillpost://AABBCCDDEEFF0", std::nullopt},
        UriCase{"colons", "quillpost://AA:BB:CC:DD:EE:FF", std::nullopt},
        UriCase{"not hex", "quillpost://AABBCCDDEEFG", std::nullopt},
        UriCase{"a port", "quillpost://AABBCCDDEEFF:631", std::nullopt},
        UriCase{"a user", "quillpost://lp@AABBCCDDEEFF", std::nullopt},
        UriCase{"an empty user", "quillpost://@AABBCCDDEEFF", std::nullopt},
        UriCase{"a path", "quillpost://AABBCCDDEEFF/kitchen", std::nullopt},
        UriCase{"unknown option", "quillpost://AABBCCDDEEFF?model=TM-T20", std::nullopt},
        UriCase{"unknown option after the name", "quillpost://AABBCCDDEEFF?name=Kitchen&x=1", std::nullopt},
        UriCase{"empty name", "quillpost://AABBCCDDEEFF?name=", std::nullopt},
        UriCase{"empty rate", "quillpost://AABBCCDDEEFF?rate=", std::nullopt},
        UriCase{"rate too low", "quillpost://AABBCCDDEEFF?rate=99", std::nullopt},
        UriCase{"rate not a whole number", "quillpost://AABBCCDDEEFF?rate=8e3", std::nullopt},
        UriCase{"rate escaped", "quillpost://AABBCCDDEEFF?rate=%38000", std::nullopt},
        UriCase{"broken escape", "quillpost://AABBCCDDEEFF?name=%Z1", std::nullopt},
        UriCase{"escape cut short", "quillpost://AABBCCDDEEFF?name=Bar%0", std::nullopt},
        UriCase{"lone percent", "quillpost://AABBCCDDEEFF?name=Bar%", std::nullopt},
        UriCase{"escaped NUL", "quillpost://AABBCCDDEEFF?name=Bar%00", std::nullopt},
        // A URI is printable ASCII, whatever follows a character that is not.
        UriCase{"blank in the name", "quillpost://AABBCCDDEEFF?name=Tom Jerry", std::nullopt},
        UriCase{"raw UTF-8 in the name", "quillpost://AABBCCDDEEFF?name=Caf\xC3\xA9", std::nullopt},
        UriCase{"NUL after the address", std::string("quillpost://AABBCCDDEEFF\0/x", 27), std::nullopt},
        UriCase{"line break at the end", "quillpost://AABBCCDDEEFF\n", std::nullopt}),
    caseName<UriCase>);

TEST(DeviceUri, NamesTheAddressItIsMadeFor) {
    EXPECT_EQ(deviceUriFor("AA:BB:CC:DD:EE:FF"), "quillpost://AABBCCDDEEFF");
    // A round trip with a leading zero and different digits in each octet would show up a dropped
    // zero or swapped octets.
    const auto back = targetFromDeviceUri(deviceUriFor("01:23:45:67:89:AB"));
    // Fatal, because std::get on the next line throws if the URI was refused.
    ASSERT_TRUE(std::holds_alternative<printer::PrinterTarget>(back));
    EXPECT_EQ(std::get<printer::PrinterTarget>(back).address, "01:23:45:67:89:AB");
}

}  // namespace
}  // namespace quill::delivery
