/*
 * Checks that different spellings of a UUID parse to the same value, that printing gives the
 * shortest form in upper case, and that malformed text gives no value.
 */
#include "platform/uuid.h"

#include <gtest/gtest.h>

namespace quill::platform {
namespace {

struct UuidCase {
    const char* input;
    const char* printed;  // nullptr: not a UUID
};

class UuidStringForm : public ::testing::TestWithParam<UuidCase> {};

TEST_P(UuidStringForm, ParsesAndPrints) {
    auto uuid = Uuid::fromString(GetParam().input);
    if (GetParam().printed == nullptr) {
        EXPECT_FALSE(uuid.has_value());
    } else {
        // Stops the case on a failed parse, since the next line dereferences the optional.
        ASSERT_TRUE(uuid.has_value());
        EXPECT_EQ(uuid->toString(), GetParam().printed);
    }
}

// A long form shrinks only if all that follows its first eight digits is the Bluetooth base:
// 00002b29 prints as 2B29, but with the last digit c instead of b it stays whole. 12345678 keeps
// eight digits because its upper half is not zero.
INSTANTIATE_TEST_SUITE_P(
    Table, UuidStringForm,
    ::testing::Values(
        UuidCase{"180a", "180A"}, UuidCase{"0000180A", "180A"}, UuidCase{"1234abcd", "1234ABCD"},
        UuidCase{"00002b29-0000-1000-8000-00805f9b34fb", "2B29"},
        UuidCase{"12345678-0000-1000-8000-00805f9b34fb", "12345678"},
        UuidCase{"49535343-fe7d-4ae5-8fa9-9fafd205e455", "49535343-FE7D-4AE5-8FA9-9FAFD205E455"},
        UuidCase{"00002b29-0000-1000-8000-00805f9b34fc", "00002B29-0000-1000-8000-00805F9B34FC"},
        UuidCase{"", nullptr}, UuidCase{"18", nullptr}, UuidCase{"180G", nullptr}, UuidCase{"18 0A", nullptr},
        UuidCase{"49535343+fe7d-4ae5-8fa9-9fafd205e455", nullptr},
        UuidCase{"49535343-fe7d-4ae5-8fa9-9fafd205e45", nullptr}));

TEST(Uuid, ShortAndLongFormsOfOneUuidAreEqual) {
    EXPECT_EQ(Uuid::fromString("2A00"), Uuid::fromString("00002A00-0000-1000-8000-00805F9B34FB"));
    EXPECT_EQ(Uuid::fromShort(0x2A00), Uuid::fromString("2a00"));
    EXPECT_NE(Uuid::fromString("2A00"), Uuid::fromString("2A01"));
}

}  // namespace
}  // namespace quill::platform
