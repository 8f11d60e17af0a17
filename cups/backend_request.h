#pragma once

// What CUPS asks of the backend: its arguments.

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quill::cups_backend {

inline constexpr const char* kUsageLine = "Usage: quillpost job-id user title copies options [file]\n";

// Run with no arguments (besides the program's name): list the printers in range.
struct ListDevices {};

struct PrintJob {
    std::string jobId;
    int copies = 1;
    // The job's file; absent: the job comes on standard input, copies made.
    std::optional<std::string> file;
};

struct BadArguments {};

// The request in `args` (program name first), as backend(7) passes it.
std::variant<ListDevices, PrintJob, BadArguments> parseArguments(const std::vector<std::string>& args);

}  // namespace quill::cups_backend
