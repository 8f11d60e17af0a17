/*
 * Tells a listing from a print job by argument count alone, and validates only the copies field.
 */
#include "cups/backend_request.h"

#include <charconv>

namespace quill::cups_backend {

std::variant<ListDevices, PrintJob, BadArguments> parseArguments(const std::vector<std::string>& args) {
    if (args.size() == 1) return ListDevices{};
    if (args.size() != 6 && args.size() != 7) return BadArguments{};
    PrintJob job;
    job.jobId = args[1];
    const std::string& copies = args[4];
    const auto [end, error] = std::from_chars(copies.data(), copies.data() + copies.size(), job.copies);
    // from_chars stops at the first character it cannot use: "2x" parses as 2, and only the end
    // check rejects it.
    if (error != std::errc{} || end != copies.data() + copies.size() || job.copies < 1) return BadArguments{};
    if (args.size() == 7) job.file = args[6];
    return job;
}

}  // namespace quill::cups_backend
