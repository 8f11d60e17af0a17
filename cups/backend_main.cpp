// The CUPS backend: lists BLE printers for CUPS and delivers spooled jobs
// to them, on BlueZ and sd-event.

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <cups/backend.h>
#include <unistd.h>

#include "cups/backend_request.h"
#include "cups/job_delivery.h"
#include "delivery/device_uri.h"
#include "delivery/job_file.h"
#include "delivery/printer_discovery.h"
#include "platform/linux/fd_streams.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/signal_exit.h"
#include "platform/linux/stoppable_wait.h"
#include "printer/ble_printer.h"
#include "printer/display_text.h"

namespace {

using quill::platform::linux_host::LinuxPlatform;

class LinuxPause final : public quill::delivery::Pause {
public:
    int wait(double seconds) override { return quill::platform::linux_host::waitUnlessStopped(seconds); }
};

int listDevices() {
    LinuxPlatform host(LinuxPlatform::Purpose::Listing);
    quill::delivery::PrinterDiscovery discovery(host, [](const quill::delivery::FoundPrinter& found) {
        const std::string name = quill::printer::sanitizeLine(found.name);
        const std::string info = name + " (Bluetooth LE)";
        // Quotes what needs quoting; flushed at once, since CUPS may stop
        // the listing before it ends.
        cupsBackendReport("direct", quill::delivery::deviceUriFor(found.address).c_str(), name.c_str(),
                          info.c_str(), "", "");
        std::fflush(stdout);
    });
    discovery.run(quill::delivery::kListingSeconds);
    return CUPS_BACKEND_OK;
}

int printJob(const quill::cups_backend::PrintJob& job, const std::string& uri,
             quill::platform::Streams& cupsLines) {
    auto target = quill::delivery::targetFromDeviceUri(uri);
    if (auto* bad = std::get_if<quill::delivery::BadUri>(&target)) {
        cupsLines.writeErr("ERROR: Bad device URI " + quill::printer::sanitizeLine(uri) + ": " + bad->reason + "\n");
        return CUPS_BACKEND_STOP;
    }
    // The same bound as the command line's @file; standard input when CUPS
    // gives no file (it has then made the copies itself).
    auto read = job.file ? quill::delivery::readWholeFile(*job.file)
                         : quill::delivery::readWholeDescriptor(STDIN_FILENO);
    if (auto* failed = std::get_if<quill::delivery::ReadFailure>(&read)) {
        cupsLines.writeErr("ERROR: Could not read the job: " + quill::printer::sanitizeLine(failed->description) +
                           "\n");
        return CUPS_BACKEND_FAILED;
    }
    const auto& document = std::get<quill::delivery::Bytes>(read);
    const int copies = job.file ? job.copies : 1;
    if (document.size() > quill::delivery::kMaxJobBytes / static_cast<std::size_t>(copies)) {
        cupsLines.writeErr("ERROR: The job is too large: its copies come to more than 64 MiB.\n");
        return CUPS_BACKEND_FAILED;
    }
    if (document.empty()) {
        cupsLines.writeErr("INFO: The job is empty: nothing to print.\n");
        return CUPS_BACKEND_OK;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(document.size() * static_cast<std::size_t>(copies));
    for (int i = 0; i < copies; ++i) bytes.insert(bytes.end(), document.begin(), document.end());

    LinuxPause pause;
    return quill::cups_backend::deliverJob(std::get<quill::printer::PrinterTarget>(target), bytes, cupsLines,
                                           [] { return std::make_unique<LinuxPlatform>(); }, pause);
}

}  // namespace

int main(int argc, char** argv) {
    // A closed standard stream must not end the job or change its status.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv, argv + argc);
    quill::platform::linux_host::FdStreams streams;

    const auto request = quill::cups_backend::parseArguments(args);
    if (std::holds_alternative<quill::cups_backend::ListDevices>(request)) return listDevices();
    if (std::holds_alternative<quill::cups_backend::BadArguments>(request)) {
        streams.writeErr(quill::cups_backend::kUsageLine);
        return CUPS_BACKEND_FAILED;
    }
    const char* uri = cupsBackendDeviceURI(argv);
    const int status = printJob(std::get<quill::cups_backend::PrintJob>(request), uri != nullptr ? uri : "", streams);
    // Stopped by CUPS (cancel, hold, shutdown): end as that signal would.
    if (status > quill::printer::kStatusSignalBase) {
        quill::platform::linux_host::endAsSignalled(status - quill::printer::kStatusSignalBase);
    }
    return status;
}
