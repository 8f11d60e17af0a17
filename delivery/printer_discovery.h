#pragma once

// Listing the printers in range, for both servers: the CUPS backend's
// lpinfo -v and the printer application's "Add Printer".

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "platform/bluetooth.h"
#include "platform/platform.h"

namespace quill::delivery {

// How long a listing scans: CUPS gives a backend 15 s to list its devices
// before it stops it, and the printer application's "Add Printer" page
// waits as long.
inline constexpr double kListingSeconds = 6.0;

struct FoundPrinter {
    std::string address;  // "AA:BB:CC:DD:EE:FF"
    std::string name;     // the advertised name, or the address when it has none
};

// Whether an advertisement looks like a printer's: it offers a service that
// BLE printer modules carry, or its name says it prints. Phones, headsets,
// watches and the like advertise neither.
bool looksLikePrinter(const std::string& name, const platform::AdvertisementData& advertisement);

// Scans for `seconds` and calls `report` once for each printer found, as
// soon as it is found. No adapter, or one that is off: nothing is reported.
// Ends early on a stop signal.
class PrinterDiscovery final : public platform::CentralManagerDelegate {
public:
    PrinterDiscovery(platform::Platform& host, std::function<void(const FoundPrinter&)> report);
    void run(double seconds);

    void centralManagerDidUpdateState(platform::CentralManager& manager) override;
    void centralManagerDidDiscoverPeripheral(platform::CentralManager& manager,
                                             const std::shared_ptr<platform::Peripheral>& found,
                                             const platform::AdvertisementData& advertisementData,
                                             int rssi) override;
    void centralManagerDidConnectPeripheral(platform::CentralManager&,
                                            const std::shared_ptr<platform::Peripheral>&) override {}
    void centralManagerDidFailToConnectPeripheral(platform::CentralManager&,
                                                  const std::shared_ptr<platform::Peripheral>&,
                                                  const platform::MaybeError&) override {}
    void centralManagerDidDisconnectPeripheral(platform::CentralManager&,
                                               const std::shared_ptr<platform::Peripheral>&,
                                               const platform::MaybeError&) override {}

private:
    platform::Platform& host;
    std::function<void(const FoundPrinter&)> report;
    std::unique_ptr<platform::CentralManager> central;
    std::set<std::string> reported;
    bool over = false;
    // The timer and the stop handler hold weak references to this token;
    // it dies with the object.
    std::shared_ptr<PrinterDiscovery*> alive = std::make_shared<PrinterDiscovery*>(this);
};

}  // namespace quill::delivery
