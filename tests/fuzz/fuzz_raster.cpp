// A client's raster stream (PWG "RaS2" or Apple "UNIRAST"), as the server
// reads it: libcups parses the pages, each header goes through the page
// check and only an accepted page reaches the RasterJob, its lines read
// with cupsRasterReadPixels, then the job's end. Oracle: no crash or leak;
// an accepted page is within the driver's bounds and its lines hold its
// pixels exactly; a job with a page ended starts as the printer's language
// does.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <variant>
#include <vector>

#include <cups/raster.h>

#include "printer_app/drivers.h"
#include "printer_app/page_limits.h"
#include "printer_app/raster_job.h"

namespace {

using namespace quill::printer_app;
namespace drivers = quill::drivers;

// The check bounds a page's work; a job's pages are bounded here.
constexpr int kMostPages = 3;

struct Memory {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

ssize_t readMemory(void* context, unsigned char* buffer, std::size_t length) {
    auto* m = static_cast<Memory*>(context);
    const std::size_t n = std::min(length, m->size - m->at);
    std::memcpy(buffer, m->data + m->at, n);
    m->at += n;
    return static_cast<ssize_t>(n);
}

// Stated apart from the check: the head's dots across; a metre of roll
// (7992.1 lines) or a 6 in label (1218 lines) down; the rounding on both.
bool withinBounds(const cups_page_header2_t& h, const PageHeader& page, const DriverModel& model) {
    const std::size_t bits = h.cupsBitsPerPixel;
    const std::size_t mostLines = (model.family == Family::escpos ? 7993 : 1218) + kRoundingDots;
    return page.width == h.cupsWidth && page.height == h.cupsHeight && page.width >= 1 &&
           page.width <= model.headDots + kRoundingDots && page.height >= 1 && page.height <= mostLines &&
           (bits == 1 || bits == 8) && h.cupsBytesPerLine == (page.width * bits + 7) / 8 &&
           (page.pixels == Pixels::black1) == (bits == 1);
}

void runJob(const std::uint8_t* data, std::size_t size, const DriverModel& model) {
    Memory memory{data, size};
    cups_raster_t* raster = cupsRasterOpenIO(readMemory, &memory, CUPS_RASTER_READ);
    if (raster == nullptr) return;
    JobSettings settings;
    settings.family = model.family;
    settings.headDots = model.headDots;
    settings.label = labelMediaFor("om_40x30mm_40x30mm", 4000, 3000, 200);
    RasterJob job(settings);
    const PageLimits limits = pageLimitsFor(model);
    bool ended = false;
    drivers::Bytes first;  // the job's first bytes
    auto keep = [&first](const drivers::Bytes& bytes) {
        if (first.empty()) first.assign(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 5));
    };
    cups_page_header2_t h;
    for (int pages = 0; pages < kMostPages && cupsRasterReadHeader2(raster, &h); ++pages) {
        const auto checked = checkPage(h, limits);
        if (std::holds_alternative<PageRefused>(checked)) break;  // the job aborts
        const PageHeader& page = std::get<PageHeader>(checked);
        if (!withinBounds(h, page, model)) std::abort();
        if (!job.startPage(page)) break;
        std::vector<std::uint8_t> line(h.cupsBytesPerLine);
        bool whole = true;
        for (unsigned y = 0; y < h.cupsHeight; ++y) {
            if (cupsRasterReadPixels(raster, line.data(), h.cupsBytesPerLine) == 0) {
                whole = false;
                break;
            }
            job.writeLine(y, line.data());
        }
        job.endPage();
        ended = true;
        keep(job.takeBytes());
        if (!whole) break;  // a page cut short: the job aborts
    }
    keep(job.endJob());
    cupsRasterClose(raster);
    const std::string_view start(reinterpret_cast<const char*>(first.data()), first.size());
    if (ended && !start.starts_with(model.family == Family::escpos ? "\x1b@" : "SIZE ")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A third of the inputs on each driver, by their length: a page a
    // driver takes whole costs milliseconds.
    const auto models = driverModels();
    runJob(data, size, models[size % models.size()]);
    return 0;
}
