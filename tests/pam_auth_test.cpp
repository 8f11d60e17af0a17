/*
 * Tests three functions: one splits a Basic Authorization header into user and password, one asks
 * whether a user belongs to a group, and one turns a peer's socket address into text. The header
 * and address checks are tables: a row holds a label, an input and the expected result, and one
 * parameterised body runs for each row. The group check asks the machine's own account database,
 * so its result depends on root and nogroup being set up there.
 */
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/un.h>

#include "printer_app/pam_auth.h"
#include "tests/case_name.h"

namespace quill::printer_app {
namespace {

struct HeaderCase {
    const char* what;
    std::string header;
    std::optional<BasicCredentials> expected;
};

std::ostream& operator<<(std::ostream& out, const HeaderCase& c) { return out << c.what; }

// Encodes with CUPS's base64 routine. Twice the input plus 8 leaves room for 4 characters per 3
// bytes and the closing NUL: the 14 bytes of alice:pw-alice need 20 characters and get 36. The
// length is passed along, so a NUL inside the input is encoded too.
std::string basic(const std::string& userColonPassword) {
    std::string encoded(userColonPassword.size() * 2 + 8, '\0');
    httpEncode64_2(encoded.data(), static_cast<int>(encoded.size()), userColonPassword.data(),
                   static_cast<int>(userColonPassword.size()));
    // c_str() ends the copy at the encoder's NUL and drops the unused rest of the buffer. The
    // prefix is 6 characters long, hence the substr(6) in the table wherever the bare base64 is
    // wanted.
    return "Basic " + std::string(encoded.c_str());
}

class BasicAuthorization : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(BasicAuthorization, GivesUserAndPasswordOrNothing) {
    const auto& c = GetParam();
    const auto got = parseBasicAuthorization(c.header);
    // Has to stop the test on a mismatch: below, the one check of got also guards the dereference
    // of c.expected.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
        EXPECT_EQ(got->user, c.expected->user);
        EXPECT_EQ(got->password, c.expected->password);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Headers, BasicAuthorization,
    ::testing::Values(
        HeaderCase{"plain", basic("alice:pw-alice"), BasicCredentials{"alice", "pw-alice"}},
        HeaderCase{"scheme in any case, spaces around", "bAsIc   " + basic("bob:pw").substr(6) + " ",
                   BasicCredentials{"bob", "pw"}},
        HeaderCase{"colon in the password", basic("alice:a:b:c"), BasicCredentials{"alice", "a:b:c"}},
        HeaderCase{"empty password", basic("alice:"), BasicCredentials{"alice", ""}},
        HeaderCase{"another scheme", "Bearer " + basic("alice:pw").substr(6), std::nullopt},
        HeaderCase{"scheme alone", "Basic ", std::nullopt},
        HeaderCase{"not base64", "Basic !!!!", std::nullopt},
        HeaderCase{"no colon", basic("alice"), std::nullopt},
        HeaderCase{"empty user", basic(":pw"), std::nullopt},
        HeaderCase{"NUL in the user", basic(std::string("al\0ice:pw", 9)), std::nullopt},
        HeaderCase{"newline in the user", basic("alice\nI forged:pw"), std::nullopt},
        HeaderCase{"newline in the password", basic("alice:p\nw"), BasicCredentials{"alice", "p\nw"}},
        HeaderCase{"over 4 kB", basic("alice:" + std::string(4000, 'p')), std::nullopt}),
    testing_support::caseName<HeaderCase>);

// Further groups are what PAPPL 1.3.1's own check misses; they are checked
// through a real account in tests/package/fresh_install_steps.
TEST(UserInGroup, PrimaryGroupCountsOthersDoNot) {
    EXPECT_TRUE(userInGroup("root", 0));
    const group* nogroup = ::getgrnam("nogroup");
    // Stops here on a machine without a nogroup group, as the next line dereferences the entry.
    ASSERT_NE(nogroup, nullptr);
    EXPECT_FALSE(userInGroup("root", nogroup->gr_gid));
    EXPECT_FALSE(userInGroup("quill-no-such-user", 0));
}

struct PeerCase {
    const char* what;
    int family;
    const char* address;  // in inet_pton's form; a path for AF_LOCAL
    const char* expected;
};

std::ostream& operator<<(std::ostream& out, const PeerCase& c) { return out << c.what; }

class PeerAddress : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PeerAddress, NumericWithoutBrackets) {
    const auto& c = GetParam();
    http_addr_t address{};
    // The rest of the address stays zero. The AF_UNSPEC row sets nothing but this field and
    // expects an empty string.
    address.addr.sa_family = static_cast<sa_family_t>(c.family);
    if (c.family == AF_INET) {
        ASSERT_EQ(inet_pton(AF_INET, c.address, &address.ipv4.sin_addr), 1);
    }
    if (c.family == AF_INET6) {
        ASSERT_EQ(inet_pton(AF_INET6, c.address, &address.ipv6.sin6_addr), 1);
    }
    if (c.family == AF_LOCAL) std::snprintf(address.un.sun_path, sizeof address.un.sun_path, "%s", c.address);
    EXPECT_EQ(peerAddress(&address), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerAddress,
    ::testing::Values(PeerCase{"ipv4", AF_INET, "192.0.2.7", "192.0.2.7"},
                      PeerCase{"ipv4 loopback", AF_INET, "127.0.0.1", "127.0.0.1"},
                      PeerCase{"ipv6", AF_INET6, "2001:db8::7", "2001:db8::7"},
                      PeerCase{"ipv6 loopback", AF_INET6, "::1", "::1"},
                      PeerCase{"ipv4 mapped", AF_INET6, "::ffff:192.0.2.7", "192.0.2.7"},
                      PeerCase{"local socket", AF_LOCAL, "/run/quillpost-printer-app.sock", "localhost"},
                      PeerCase{"another family", AF_UNSPEC, "", ""}),
    testing_support::caseName<PeerCase>);

TEST(PeerAddress, NoAddressNoHost) { EXPECT_EQ(peerAddress(nullptr), ""); }

}  // namespace
}  // namespace quill::printer_app
