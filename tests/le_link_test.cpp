// Which printers get a link made through the kernel, and the addresses it is
// made between.

#include <gtest/gtest.h>

#include "platform/linux/le_link.h"

namespace quill::platform::linux_host {
namespace {

// bluezMayPage gets what is known of a device (address type, advertised flags) and of the adapter.
// In the Bluetooth flags byte the 0x04 bit means BR/EDR Not Supported: 0x06 has it set, while 0x02
// and 0x1a (0x10 | 0x08 | 0x02) leave it clear.
TEST(LeLink, BluezMayPageOnlyDevicesItTakesForDualMode) {
    const std::string publicType = "public";
    const std::string randomType = "random";
    const std::vector<std::uint8_t> leOnly = {0x06};
    const std::vector<std::uint8_t> dualMode = {0x02};
    const std::vector<std::uint8_t> dualModeHost = {0x1a};
    const std::vector<std::uint8_t> noFlags = {0x00};
    const std::vector<std::uint8_t> empty = {};
    struct Case {
        const char* label;
        // Pointers, so that null can stand for a property that is not shown, apart from one that
        // is present but empty.
        const std::string* addressType;
        const std::vector<std::uint8_t>* flags;
        std::optional<bool> adapterBrEdr;
        bool mayPage;
    };
    // A false adapter value or a random address refuses on its own, even with dual-mode flags.
    // Missing or empty flags do not refuse, but a flags byte of zero does.
    const Case cases[] = {
        {"flags 0x02 on a dual-mode adapter", &publicType, &dualMode, true, true},
        {"flags 0x1a on a dual-mode adapter", &publicType, &dualModeHost, true, true},
        {"flags 0x02, adapter not known", &publicType, &dualMode, std::nullopt, true},
        {"BR/EDR Not Supported", &publicType, &leOnly, true, false},
        {"flags of zero are not read as dual-mode", &publicType, &noFlags, true, false},
        {"a random address is LE only", &randomType, &dualMode, true, false},
        {"an LE-only adapter cannot page", &publicType, &dualMode, false, false},
        {"flags not shown: any public address", &publicType, nullptr, true, true},
        {"flags not shown, no address type", nullptr, nullptr, true, true},
        {"an empty flags value counts as not shown", &publicType, &empty, true, true},
        {"flags not shown, LE-only adapter", &publicType, nullptr, false, false},
    };
    for (const auto& c : cases) EXPECT_EQ(bluezMayPage(c.addressType, c.flags, c.adapterBrEdr), c.mayPage) << c.label;
}

TEST(LeLink, AddressesAsBluezWritesThem) {
    const std::string randomType = "random";
    const auto a = parseLeAddress("00:AA:01:0f:FE:9c", nullptr);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->bytes, (std::array<std::uint8_t, 6>{0x00, 0xaa, 0x01, 0x0f, 0xfe, 0x9c}));
    EXPECT_FALSE(a->random);
    // Only the type passed in makes this address random; with a null type, as above, the result is
    // not random.
    EXPECT_TRUE(parseLeAddress("C0:00:00:00:00:01", &randomType)->random);
    // The last two have the right total length of 17 characters, so a check of length alone would
    // let them through: one has groups of the wrong width, the other a sign that number parsers
    // often accept.
    for (const char* bad : {"", "00:AA:01:01:00", "00:AA:01:01:00:01:02", "00-AA-01-01-00-01", "00:AA:01:01:00:0G",
                            "0:AA:01:01:00:011", "+0:AA:01:01:00:01"})
        EXPECT_FALSE(parseLeAddress(bad, nullptr).has_value()) << bad;
}

TEST(LeLink, AdapterIndexFromItsPath) {
    // Index 0 is a valid adapter, so a path without an index has to give an empty optional and not
    // 0.
    EXPECT_EQ(adapterIndex("/org/bluez/hci0"), 0);
    EXPECT_EQ(adapterIndex("/org/bluez/hci12"), 12);
    for (const char* bad : {"", "/org/bluez", "/org/bluez/hci", "/org/bluez/hci0/dev_AA", "/org/bluez/hcix", "/org/bluez/hci-1"})
        EXPECT_FALSE(adapterIndex(bad).has_value()) << bad;
}

}  // namespace
}  // namespace quill::platform::linux_host
