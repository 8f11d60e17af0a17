// Listing the printers in range: which advertisements count as a printer's,
// and the scan on the simulated stack.

#include "delivery/printer_discovery.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/sim_stack.h"
#include "platform/uuid.h"
#include "printer/ble_printer.h"
#include "tests/case_name.h"

namespace quill::delivery {
namespace {

using platform::AdvertisementValue;
using platform::Uuid;
using sim::SimStack;
using testing_support::caseName;

// Three assigned 16-bit services that do not mark a printer. The cases use them alone, for devices
// to be turned down, and beside a printer's own service or name, where they must not spoil the
// match.
const Uuid kBattery = Uuid::fromShort(0x180F);
const Uuid kHeartRate = Uuid::fromShort(0x180D);
const Uuid kAudioStreamControl = Uuid::fromShort(0x184E);

// ---------------------------------------------------------------- which devices

struct LooksCase {
    const char* what;
    std::string name;
    // Empty leaves the key out of the advertisement altogether. That is a different case from an
    // empty list, which puts the key there with nothing under it.
    std::optional<AdvertisementValue> services;  // under the service UUIDs key
    bool printer;
};

// googletest finds this by argument-dependent lookup, so a failing case prints its label instead
// of the raw bytes of the struct.
void PrintTo(const LooksCase& c, std::ostream* os) { *os << c.what; }

class LooksLikePrinter : public ::testing::TestWithParam<LooksCase> {};

TEST_P(LooksLikePrinter, Table) {
    const auto& c = GetParam();
    platform::AdvertisementData advertisement;
    if (c.services) advertisement[platform::kAdvertisementDataServiceUUIDsKey] = *c.services;
    EXPECT_EQ(looksLikePrinter(c.name, advertisement), c.printer);
}

// Gives the braced lists in the table a definite type. An AdvertisementValue can also hold bytes
// or text, so bare braces would not say which is meant.
std::vector<Uuid> uuids(std::vector<Uuid> list) { return list; }

// Either sign is enough: a known service with an empty name, or "print" in the name in upper or
// lower case, even beside a battery service. The last case holds the bytes F0 18, which is 18F0 in
// little-endian order, but as raw bytes and not as a UUID list, so it must not match.
INSTANTIATE_TEST_SUITE_P(
    Cases, LooksLikePrinter,
    ::testing::Values(
        LooksCase{"transparent UART service", "", uuids({printer::preferredService}), true},
        LooksCase{"18F0 service", "TM-m30", uuids({Uuid::fromShort(0x18F0)}), true},
        LooksCase{"E7810A71 service", "",
                  uuids({Uuid::fromString("e7810a71-73ae-499d-8c15-faa9aef0c3f2").value()}), true},
        LooksCase{"printer service among others", "", uuids({kBattery, Uuid::fromShort(0x18F0)}), true},
        LooksCase{"print in the name", "Label Printer", std::nullopt, true},
        LooksCase{"PRINT in capitals", "MX-PRINT 06", std::nullopt, true},
        LooksCase{"print in the name beside other services", "BlueTooth Printer", uuids({kBattery}), true},
        LooksCase{"phone", "Pixel 7", uuids({kHeartRate, kBattery}), false},
        LooksCase{"headset", "WH-1000XM4", uuids({kAudioStreamControl}), false},
        LooksCase{"empty service list", "Kitchen", uuids({}), false},
        LooksCase{"no services and no name", "", std::nullopt, false},
        LooksCase{"services not as a list", "",
                  AdvertisementValue{std::vector<std::uint8_t>{0xF0, 0x18}}, false}),
    caseName<LooksCase>);

// ---------------------------------------------------------------- the scan

struct Found {
    std::string address;
    std::string name;
    bool operator==(const Found&) const = default;
};

void PrintTo(const Found& f, std::ostream* os) { *os << f.address << " \"" << f.name << "\""; }

class Discovery : public ::testing::Test {
protected:
    // Returns the peripheral so that a test can still set when it advertises or what it carries.
    // That has to happen before run(), which comes back only when the scan is over.
    std::shared_ptr<sim::SimPeripheral> add(std::optional<std::string> name, std::optional<std::string> address,
                                            std::vector<Uuid> services = {}) {
        auto p = stack.addPeripheral(name);
        p->bluetoothAddress = std::move(address);
        if (!services.empty()) p->advertisement[platform::kAdvertisementDataServiceUUIDsKey] = std::move(services);
        return p;
    }

    // The discovery lives only for this call, and printers are collected in the order they are
    // reported. The simulated clock, read straight after, gives the time the run ended.
    void run(double seconds) {
        PrinterDiscovery discovery(stack, [this](const FoundPrinter& printer) {
            found.push_back({printer.address, printer.name});
        });
        discovery.run(seconds);
        endedAt = stack.simLoop().now();
        // Checked here so that it covers every way a run ends in these tests: time up, adapter
        // unusable, or a stop request.
        EXPECT_FALSE(stack.scanning()) << "the scan is stopped at the end";
    }

    SimStack stack;
    std::vector<Found> found;
    double endedAt = 0.0;
};

// The expected order is the order of advertising: 0, 0.5 and 2.0 seconds. The Pixel shows no sign
// of a printer, and Office Printer has the right name but no address, so neither is listed.
TEST_F(Discovery, ReportsEachPrinterOnceWithItsAddressAndName) {
    add("Kitchen Printer", "11:11:11:11:11:11");
    // Known by its service alone. With no name from anywhere, the address is expected in the
    // name's place.
    add(std::nullopt, "22:22:22:22:22:22", {printer::preferredService})->advertiseAfter = 0.5;
    add("Pixel 7", "33:33:33:33:33:33", {kHeartRate});
    add("Office Printer", std::nullopt);
    // The device itself has no name here. The one in the advertisement must serve both to
    // recognise it and as the name reported.
    auto advertisedOnly = add(std::nullopt, "44:44:44:44:44:44");
    advertisedOnly->advertisement[platform::kAdvertisementDataLocalNameKey] = std::string("Label PRINTER");
    advertisedOnly->advertiseAfter = 2.0;
    // A second scan reports every device again.
    stack.changeAdapterState(3.0, platform::kStateResetting);
    stack.changeAdapterState(3.5, platform::kStatePoweredOn);
    run(6.0);

    EXPECT_EQ(found, (std::vector<Found>{{"11:11:11:11:11:11", "Kitchen Printer"},
                                         {"22:22:22:22:22:22", "22:22:22:22:22:22"},
                                         {"44:44:44:44:44:44", "Label PRINTER"}}));
    auto requests = stack.requests();
    // One scan from the start and one after the adapter is back at 3.5. The list above still holds
    // three entries, so what was already reported is remembered from one scan to the next.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "scan"), 2);
    // The reset does not start the six seconds again: counted from 3.5, the run would end near
    // 9.5.
    EXPECT_NEAR(endedAt, 6.0, 0.11) << "scans for the whole time";
}

struct UnusableCase {
    const char* what;
    int state;           // the adapter's first state
    double offAt;        // then off at this time; 0: not
    // Latest end allowed, in simulated seconds. It lies 0.1 after the moment the adapter is known
    // to be unusable.
    double endsBy;
};

void PrintTo(const UnusableCase& c, std::ostream* os) { *os << c.what; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from Discovery.
class UnusableAdapter : public Discovery, public ::testing::WithParamInterface<UnusableCase> {};

// Nothing to list, and no reason to keep CUPS waiting.
TEST_P(UnusableAdapter, ReportsNothingAndEndsAtOnce) {
    const auto& c = GetParam();
    // A device that a working adapter would report, so an empty list can only come from the
    // adapter's state.
    add("Kitchen Printer", "11:11:11:11:11:11");
    stack.adapterState = c.state;
    if (c.offAt > 0) stack.changeAdapterState(c.offAt, platform::kStatePoweredOff);
    run(6.0);
    EXPECT_TRUE(found.empty());
    EXPECT_LE(endedAt, c.endsBy);
}

// Resetting may still turn into a working adapter, so that case ends only after the adapter goes
// off at 1.0, hence 1.1 and not 0.1.
INSTANTIATE_TEST_SUITE_P(Cases, UnusableAdapter,
                         ::testing::Values(UnusableCase{"off", platform::kStatePoweredOff, 0, 0.1},
                                           UnusableCase{"unsupported", platform::kStateUnsupported, 0, 0.1},
                                           UnusableCase{"resetting then off", platform::kStateResetting, 1.0, 1.1}),
                         caseName<UnusableCase>);

TEST_F(Discovery, EndsEarlyOnAStopRequest) {
    add("Kitchen Printer", "11:11:11:11:11:11");
    add("Bar Printer", "22:22:22:22:22:22")->advertiseAfter = 2.0;
    // run() does not return until the scan ends, so the request has to be scheduled beforehand. At
    // 1.0 it falls between the first printer's advertisement and the second's at 2.0.
    stack.simLoop().after(1.0, [this] { stack.simLoop().requestStop(15); });
    run(6.0);
    EXPECT_EQ(found, (std::vector<Found>{{"11:11:11:11:11:11", "Kitchen Printer"}}));
    EXPECT_LE(endedAt, 1.1);
}

}  // namespace
}  // namespace quill::delivery
