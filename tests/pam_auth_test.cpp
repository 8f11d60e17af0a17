#include <optional>
#include <ostream>
#include <string>

#include <grp.h>
#include <gtest/gtest.h>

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

std::string basic(const std::string& userColonPassword) {
    std::string encoded(userColonPassword.size() * 2 + 8, '\0');
    httpEncode64_2(encoded.data(), static_cast<int>(encoded.size()), userColonPassword.data(),
                   static_cast<int>(userColonPassword.size()));
    return "Basic " + std::string(encoded.c_str());
}

class BasicAuthorization : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(BasicAuthorization, GivesUserAndPasswordOrNothing) {
    const auto& c = GetParam();
    const auto got = parseBasicAuthorization(c.header);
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
    ASSERT_NE(nogroup, nullptr);
    EXPECT_FALSE(userInGroup("root", nogroup->gr_gid));
    EXPECT_FALSE(userInGroup("quill-no-such-user", 0));
}

}  // namespace
}  // namespace quill::printer_app
