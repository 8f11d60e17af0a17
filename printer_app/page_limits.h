#pragma once

// Whether a raster page's header describes a page the printer can print:
// the header comes from the client, and the page's memory is allocated on
// it. Plain C++ over libcups' header, shared by the server and the fuzz
// target.

#include <cstddef>
#include <string>
#include <variant>

#include <cups/raster.h>

#include "printer_app/drivers.h"
#include "printer_app/raster_job.h"

namespace quill::printer_app {

// Clients may round a media's size up to whole points and then to whole
// dots (pdftoppm renders the 48.05 mm roll 385 dots wide): a page may run
// over the media by up to 1 pt (2.8 dots at 203 dpi); those dots are not
// printed.
inline constexpr std::size_t kRoundingDots = 3;

struct PageLimits {
    std::size_t maxWidth = 0;  // dots
    std::size_t maxLines = 0;
    int longestMm = 0;         // the longest media, for the refusal
};

// The head's dots across, and as many lines as the model's longest media
// (a receipt roll's longest page, the longest label offered), each with
// kRoundingDots more.
PageLimits pageLimitsFor(const DriverModel& model);

struct PageRefused {
    std::string reason;  // the end of a sentence "Page 3 ..." for the job's message
};

// The page to print, or why it cannot be.
std::variant<PageHeader, PageRefused> checkPage(const cups_page_header2_t& header, const PageLimits& limits);

}  // namespace quill::printer_app
