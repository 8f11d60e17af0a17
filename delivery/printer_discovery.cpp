/*
 * Scans for Bluetooth devices and reports those that look like printers. The constructor makes the
 * central manager with this object as its delegate; `run` then turns the host's loop, while the
 * delegate's callbacks start the scan once the adapter is on and check each device found. The
 * timer, a stop request and an unusable adapter all end the run through the same flag.
 */
#include "delivery/printer_discovery.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include "platform/uuid.h"
#include "printer/ble_printer.h"

namespace quill::delivery {

namespace {

// Services of the serial-over-BLE modules that receipt and label printers
// are built on. Made on first use: preferredService is initialised in
// another file, in an order the linker decides.
const std::array<platform::Uuid, 3>& printerServices() {
    static const std::array<platform::Uuid, 3> services = {
        printer::preferredService,  // transparent UART
        platform::Uuid::fromShort(0x18F0),
        platform::Uuid::fromString("E7810A71-73AE-499D-8C15-FAA9AEF0C3F2").value(),
    };
    return services;
}

constexpr double kSliceSeconds = 0.1;

// The cast matters: `tolower` is undefined for a negative char, which a non-ASCII name can hold.
// "MyPRINTER" is searched as "myprinter".
bool nameSaysPrinter(const std::string& name) {
    std::string lower;
    for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return lower.find("print") != std::string::npos;
}

}  // namespace

bool looksLikePrinter(const std::string& name, const platform::AdvertisementData& advertisement) {
    if (nameSaysPrinter(name)) return true;
    const auto it = advertisement.find(platform::kAdvertisementDataServiceUUIDsKey);
    if (it == advertisement.end()) return false;
    // An entry holding another type than a list of UUIDs counts as no services.
    const auto* services = std::get_if<std::vector<platform::Uuid>>(&it->second);
    if (services == nullptr) return false;
    const auto& known = printerServices();
    return std::any_of(services->begin(), services->end(), [&known](const platform::Uuid& offered) {
        return std::find(known.begin(), known.end(), offered) != known.end();
    });
}

PrinterDiscovery::PrinterDiscovery(platform::Platform& platformHost, std::function<void(const FoundPrinter&)> reporter)
    : host(platformHost), report(std::move(reporter)) {
    central = host.makeCentralManager(*this);
    std::weak_ptr<PrinterDiscovery*> self = alive;
    // A stop that comes before `run` leaves the flag set, and `run` then ends without turning the
    // loop.
    host.loop().onStopRequest([self](int) {
        if (auto discovery = self.lock()) (*discovery)->over = true;
    });
}

// The flag is never cleared, so one object serves one run.
void PrinterDiscovery::run(double seconds) {
    std::weak_ptr<PrinterDiscovery*> self = alive;
    host.loop().after(seconds, [self] {
        if (auto discovery = self.lock()) (*discovery)->over = true;
    });
    while (!over) host.loop().runSlice(kSliceSeconds);
    central->stopScan();
}

void PrinterDiscovery::centralManagerDidUpdateState(platform::CentralManager& manager) {
    const int state = manager.state();
    // Unknown and resetting are passing states, so the run waits for the next one; a state other
    // than these and powered on ends it before its time.
    if (state == platform::kStatePoweredOn) {
        manager.scanForPeripherals();
    } else if (state != platform::kStateUnknown && state != platform::kStateResetting) {
        over = true;
    }
}

void PrinterDiscovery::centralManagerDidDiscoverPeripheral(platform::CentralManager& /*manager*/,
                                                           const std::shared_ptr<platform::Peripheral>& found,
                                                           const platform::AdvertisementData& advertisementData,
                                                           int /*rssi*/) {
    const auto address = found->address();
    if (!address || reported.contains(*address)) return;
    std::string name = found->name().value_or("");
    if (name.empty()) {
        if (auto it = advertisementData.find(platform::kAdvertisementDataLocalNameKey);
            it != advertisementData.end()) {
            if (const auto* text = std::get_if<std::string>(&it->second)) name = *text;
        }
    }
    if (!looksLikePrinter(name, advertisementData)) return;
    // Marked only after the check, so a device that first advertised without a telling name or
    // service is judged again when it is next discovered.
    reported.insert(*address);
    report({*address, name.empty() ? *address : name});
}

}  // namespace quill::delivery
