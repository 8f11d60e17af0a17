#include "cli/front_end.h"

#include <cstdlib>
#include <optional>
#include <utility>
#include <variant>

#include "cli/payload.h"
#include "printer/ble_printer.h"

namespace quill::cli {

int runFrontEnd(const std::vector<std::string>& args, platform::Streams& streams, const PlatformFactory& makePlatform) {
    if (args.size() < 3) {
        streams.writeErr(kUsageLine);
        return kStatusUsage;
    }
    // A pace for printers that drop what they cannot take and say nothing;
    // unset or empty: as fast as the link and the printer's flow control allow.
    std::optional<double> pace;
    if (const char* rate = std::getenv(kRateVariable); rate != nullptr && *rate != '\0') {
        pace = printer::parseBytesPerSecond(rate);
        if (!pace) {
            streams.writeErr(kRateLine);
            return kStatusUsage;
        }
    }
    auto loaded = loadPayload(args[2]);
    if (const auto* rejected = std::get_if<PayloadRejection>(&loaded)) {
        streams.writeErr(rejected->line);
        return rejected->status;
    }

    // The run's deadline starts when the printer object is built, after the
    // payload file has been read.
    const std::unique_ptr<platform::Platform> host = makePlatform();
    printer::PrinterTarget target = printer::targetFromArgument(args[1]);
    target.bytesPerSecond = pace;
    printer::BLEPrinter printer(*host, streams, std::move(target), std::get<Bytes>(std::move(loaded)),
                                printer::RunLimits{});
    return printer.run();
}

}  // namespace quill::cli
