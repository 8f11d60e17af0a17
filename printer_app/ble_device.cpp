#include "printer_app/ble_device.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <pappl/pappl.h>

#include "delivery/device_uri.h"
#include "delivery/job_delivery.h"
#include "delivery/printer_discovery.h"
#include "platform/linux/linux_platform.h"
#include "printer/ble_printer.h"
#include "printer/display_text.h"
#include "printer_app/drivers.h"
#include "printer_app/job_progress.h"
#include "printer_app/job_sink.h"

// Threads: PAPPL lists devices in the thread of the client that asks and
// runs each job in a thread of its own, one job a printer at a time. Every
// listing and every delivery attempt here makes its own LinuxPlatform in
// the thread that uses it (its own bus connection and sd-event loop) and
// drops it before returning, so no object of the layers below is ever
// touched by two threads. What the platforms share is mostly outside the
// process: bluetoothd, and the printer locks (flocks on files each platform
// opens itself, which exclude each other within one process too). Inside
// it: the lock's count of tickets (atomic), and the stop signals, which the
// loop blocks in its own thread only, so that they still reach PAPPL's
// handlers.

namespace quill::printer_app {

namespace {

using platform::linux_host::LinuxPlatform;

// Lines of a run nobody reads.
class Unheard final : public platform::Streams {
public:
    void writeOut(std::string_view) override {}
    void writeErr(std::string_view) override {}
};

// Whether a job other than `job` waits to be printed on its printer. Held
// jobs and jobs still being received do not count: nobody knows when they
// will print.
bool jobPendingAfter(pappl_job_t* job) {
    struct Search {
        pappl_job_t* current;
        bool found = false;
    } search{job};
    papplPrinterIterateActiveJobs(
        papplJobGetPrinter(job),
        [](pappl_job_t* other, void* data) {
            auto* s = static_cast<Search*>(data);
            if (other != s->current && papplJobGetState(other) == IPP_JSTATE_PENDING) s->found = true;
        },
        &search, 1, 0);
    return search.found;
}

// Jobs follow one another on a printer's device, which PAPPL keeps open
// while jobs are queued for it. A delivery that ends with the next job
// already pending leaves its link up for that job's, as a run hands it to a
// waiting run; a job that finds none after it drops a link handed to it.
class BleDevice final : public JobSink {
public:
    explicit BleDevice(printer::PrinterTarget target) : target_(std::move(target)) {}
    ~BleDevice() override {
        try {
            dropHandedLink();
        } catch (const std::exception&) {
            // Nothing more to do: the printer or bluetoothd drops the link.
        }
    }

    // False, keeping what it had, when the job would go past kMaxJobBytes
    // or its bytes cannot be held.
    bool append(const void* bytes, std::size_t size) {
        if (size > kMaxJobBytes - pending_.size()) return false;
        const auto* first = static_cast<const std::uint8_t*>(bytes);
        try {
            pending_.insert(pending_.end(), first, first + size);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    void expect(std::size_t bytes) override {
        try {
            pending_.reserve(std::min(bytes, kMaxJobBytes));
        } catch (const std::bad_alloc&) {
            // Grown as it comes, then.
        }
    }

    void paceAt(double bytesPerSecond) override { pace_ = bytesPerSecond; }

    bool deliver(pappl_job_t* job) override {
        const std::vector<std::uint8_t> bytes = std::exchange(pending_, {});
        printer::PrinterTarget target = target_;
        if (const auto pace = std::exchange(pace_, std::nullopt))
            target.bytesPerSecond = std::min(target.bytesPerSecond.value_or(*pace), *pace);
        if (bytes.empty() || papplJobIsCanceled(job)) {
            abandon(job);
            return true;
        }
        JobProgress progress(job);
        auto makePlatform = [this, job, &progress] {
            auto host = std::make_unique<LinuxPlatform>();
            host->stopWhen([&progress] { return progress.stopAsked(); }, kCancelCheckSeconds);
            linkHanded_ = false;
            host->setNextRunFollows([this, job] {
                linkHanded_ = jobPendingAfter(job);
                return linkHanded_;
            });
            return host;
        };
        const DriverModel* model = driverOf(papplJobGetPrinter(job));
        const auto language = model != nullptr ? std::optional(statusLanguageOf(*model)) : std::nullopt;
        const delivery::Outcome outcome =
            delivery::deliverJob(target, bytes, progress, makePlatform, progress, language);
        if (outcome.end == delivery::Outcome::End::Delivered) return true;
        // Stopped by a cancel: PAPPL marks the job cancelled, not aborted.
        return outcome.end == delivery::Outcome::End::Stopped && papplJobIsCanceled(job);
    }

    void abandon(pappl_job_t* job) override {
        pending_.clear();
        pace_.reset();
        if (!jobPendingAfter(job)) dropHandedLink();
    }

private:
    // A link left up for a job that never came goes: a printer takes one
    // link at a time, and phones and other hosts could not reach it. A
    // probe run adopts the handed link and drops it at its end.
    void dropHandedLink() {
        if (!linkHanded_) return;
        linkHanded_ = false;
        LinuxPlatform host;
        Unheard unheard;
        printer::BLEPrinter probe(host, unheard, target_, {}, printer::RunLimits{kDropSeconds, std::nullopt});
        probe.run();
    }

    // Enough to adopt a link that is up; a link gone meanwhile needs nothing.
    static constexpr double kDropSeconds = 5.0;

    printer::PrinterTarget target_;
    std::vector<std::uint8_t> pending_;
    std::optional<double> pace_;
    bool linkHanded_ = false;
};

// The device data is always stored as the JobSink it is (job_callbacks.cpp
// reads it as one), so it is cast back through that type.
BleDevice* bleDeviceOf(pappl_device_t* device) {
    return static_cast<BleDevice*>(static_cast<JobSink*>(papplDeviceGetData(device)));
}

// An IEEE 1284 device ID holds no ';' or ':' in a value.
std::string idValue(std::string text) {
    for (char& c : text) {
        if (c == ';' || c == ':') c = ' ';
    }
    return text;
}

bool listDevices(pappl_device_cb_t report, void* data, pappl_deverror_cb_t, void*) try {
    LinuxPlatform host(LinuxPlatform::Purpose::Listing);
    bool enough = false;
    delivery::PrinterDiscovery discovery(host, [&](const delivery::FoundPrinter& found) {
        if (enough) return;
        const std::string name = printer::sanitizeLine(found.name);
        const std::string info = name + " (Bluetooth LE)";
        const std::string uri = delivery::deviceUriFor(found.address);
        const std::string id = "MFG:Generic;MDL:" + idValue(name) + ";";
        enough = report(info.c_str(), uri.c_str(), id.c_str(), data);
    });
    discovery.run(delivery::kListingSeconds);
    return enough;
} catch (const std::exception&) {
    return false;  // no printer found
}

bool openDevice(pappl_device_t* device, const char* uri, const char*) try {
    auto target = delivery::targetFromDeviceUri(uri != nullptr ? uri : "");
    if (auto* bad = std::get_if<delivery::BadUri>(&target)) {
        papplDeviceError(device, "Bad device URI %s: %s", printer::sanitizeLine(uri != nullptr ? uri : "").c_str(),
                         bad->reason.c_str());
        return false;
    }
    // Opening connects nothing: the job's end finds the printer, however
    // long it takes to appear, and a job's bytes never wait on a link.
    auto* ble = new BleDevice(std::move(std::get<printer::PrinterTarget>(target)));
    papplDeviceSetData(device, static_cast<JobSink*>(ble));
    return true;
} catch (const std::exception& e) {
    papplDeviceError(device, "The device could not be opened: %s", e.what());
    return false;
}

void closeDevice(pappl_device_t* device) {
    // What a cancelled or failed job left undelivered goes with the device.
    delete bleDeviceOf(device);
    papplDeviceSetData(device, nullptr);
}

ssize_t readDevice(pappl_device_t*, void*, std::size_t) {
    return -1;  // these printers are written to only
}

ssize_t writeDevice(pappl_device_t* device, const void* buffer, std::size_t bytes) {
    BleDevice* ble = bleDeviceOf(device);
    if (ble == nullptr || !ble->append(buffer, bytes)) return -1;
    return static_cast<ssize_t>(bytes);
}

pappl_preason_t deviceStatus(pappl_device_t*) { return PAPPL_PREASON_NONE; }

}  // namespace

void addBleDeviceScheme() {
    // The only scheme: PAPPL 1.3 adds its own (file, socket, dnssd, snmp,
    // usb) on a device call only while it knows none, so registering first
    // leaves them out. Its dnssd listing aborts the server on an assertion
    // in Avahi when avahi-daemon is not running (the web page's "Add
    // Printer"), and this application drives BLE printers only.
    papplDeviceAddScheme(kDeviceScheme, PAPPL_DEVTYPE_CUSTOM_LOCAL, listDevices, openDevice, closeDevice, readDevice,
                         writeDevice, deviceStatus, nullptr);
}

}  // namespace quill::printer_app
