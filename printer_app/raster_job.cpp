/*
 * Collects one page at a time into a dot or grey buffer and turns finished pages into printer
 * bytes. Calls run startPage, writeLine for the lines, endPage, and after the last page endJob;
 * takeBytes may come between pages. endPage parks the page it ends in pending_ and encodes the one
 * parked before it, because only endJob knows which page is the last and carries the job's cut.
 * Encoded bytes gather in bytes_ until takeBytes or endJob hands them over.
 */
#include "printer_app/raster_job.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "drivers/escpos_raster.h"

namespace quill::printer_app {

RasterJob::RasterJob(JobSettings settings) : settings_(settings) {}

bool RasterJob::startPage(const PageHeader& header) {
    // The old buffers go before the new one is allocated, and pageOpen_ is cleared first so that a
    // failed allocation leaves no page open.
    grey_ = {};
    mono_ = {};
    pageOpen_ = false;
    // A receipt is as wide as the head whatever the client drew: wider
    // lines lose their right end, narrower ones are white to the right. A
    // label is as wide as drawn, up to the head.
    const std::size_t width =
        settings_.family == Family::escpos ? settings_.headDots : std::min(header.width, settings_.headDots);
    try {
        if (header.pixels == Pixels::grey8) {
            grey_ = drivers::GreyPage{width, header.height, std::vector<std::uint8_t>(width * header.height, 255)};
        } else {
            mono_ = drivers::MonoPage::blank(width, header.height);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    header_ = header;
    pageOpen_ = true;
    linesReached_ = 0;
    return true;
}

void RasterJob::writeLine(std::size_t y, const std::uint8_t* line) {
    if (y >= header_.height) return;
    linesReached_ = std::max(linesReached_, y + 1);
    switch (header_.pixels) {
        case Pixels::grey8: {
            const std::size_t n = std::min(header_.width, grey_.width);
            std::memcpy(grey_.pixels.data() + y * grey_.width, line, n);
            break;
        }
        case Pixels::black8: {
            const std::size_t n = std::min(header_.width, mono_.width);
            for (std::size_t x = 0; x < n; ++x) {
                // A plain threshold, 127 white and 128 black; settings_.halftone applies only to
                // grey8 pages.
                if (line[x] >= 128) mono_.setBlack(x, y);
            }
            break;
        }
        case Pixels::black1: {
            const std::size_t n = std::min(header_.width, mono_.width);
            std::uint8_t* row = mono_.bits.data() + y * mono_.rowBytes();
            // Whole bytes are copied, so the last one may bring up to seven dots too many. With n
            // = 203, n % 8 is 3 and 0xFF00 >> 3 ends in 0xE0, which keeps the first three dots of
            // byte 25.
            std::memcpy(row, line, drivers::MonoPage::bytesPerRow(n));
            // Dots of the line past the page's width are not the page's.
            if (n % 8 != 0) row[n / 8] &= static_cast<std::uint8_t>(0xFF00U >> (n % 8));
            break;
        }
    }
}

drivers::MonoPage RasterJob::finishedPage() const {
    if (header_.pixels == Pixels::grey8) return drivers::toMono(grey_, settings_.halftone);
    return mono_;
}

void RasterJob::endPage() {
    // A parked page that another one follows cannot be the last. Of three pages, the first is
    // encoded when the second ends, the second when the third ends, and the third in endJob.
    if (pending_) encodePending(false);
    pending_ = finishedPage();
    grey_ = {};
    mono_ = {};
    pageOpen_ = false;
}

void RasterJob::encodePending(bool lastOfJob) {
    // Needs a page in pending_, which both callers check. It is moved out and pending_ emptied, so
    // no page is encoded twice.
    const drivers::MonoPage page = std::move(*pending_);
    pending_.reset();
    if (settings_.family == Family::tspl) {
        const drivers::Bytes label = drivers::tsplLabel(page, settings_.label);
        bytes_.insert(bytes_.end(), label.begin(), label.end());
        return;
    }
    // started_ outlives takeBytes, so the job start goes out once however often bytes are taken.
    // Nothing resets it: one RasterJob serves one job.
    if (!started_) {
        const drivers::Bytes jobStart = drivers::escposJobStart();
        bytes_.insert(bytes_.end(), jobStart.begin(), jobStart.end());
        started_ = true;
    }
    drivers::EscPosPageOptions options;
    // Roll paper: a page is as long as its content, unless its owner wants
    // the page fed as sent (fixed-length tickets).
    options.trimTrailingBlank = settings_.pictureOnly || settings_.trim != BlankTrim::none;
    options.trimLeadingBlank = settings_.pictureOnly || settings_.trim == BlankTrim::topAndBottom;
    options.cut = settings_.cut == CutAfter::eachPage || (settings_.cut == CutAfter::job && lastOfJob);
    const drivers::Bytes bands = drivers::escposPage(page, options);
    bytes_.insert(bytes_.end(), bands.begin(), bands.end());
}

drivers::Bytes RasterJob::takeBytes() { return std::exchange(bytes_, {}); }

drivers::Bytes RasterJob::endJob() {
    if (pending_) encodePending(true);
    return std::exchange(bytes_, {});
}

CutAfter cutAfterFromKeyword(const char* keyword) {
    const std::string_view k = keyword != nullptr ? keyword : "";
    if (k == kCutNone) return CutAfter::nothing;
    if (k == kCutPage) return CutAfter::eachPage;
    return CutAfter::job;
}

BlankTrim blankTrimFromKeyword(const char* keyword) {
    const std::string_view k = keyword != nullptr ? keyword : "";
    if (k == kTrimBottom) return BlankTrim::bottom;
    if (k == kTrimNone) return BlankTrim::none;
    return BlankTrim::topAndBottom;
}

drivers::LabelMedia labelMediaFor(const char* pwgName, int widthHundredthsMm, int lengthHundredthsMm,
                                  int gapHundredthsMm) {
    const std::string_view name = pwgName != nullptr ? pwgName : "";
    // Clamped before the cast, as a negative size would wrap to a huge unsigned one.
    auto toUnsigned = [](long value) { return static_cast<std::uint32_t>(std::max(0L, value)); };
    if (name.ends_with("in")) {
        // Hundredths of a millimetre to hundredths of an inch, rounded.
        auto inches = [&](int hmm) { return toUnsigned((static_cast<long>(hmm) * 100 + 1270) / 2540); };
        // A width of 4 inches arrives as 10160 and gives (1016000 + 1270) / 2540 = 400; a 3 mm
        // gap, 300, gives 12.
        return {drivers::LengthUnit::inch, inches(widthHundredthsMm), inches(lengthHundredthsMm),
                inches(gapHundredthsMm)};
    }
    return {drivers::LengthUnit::millimetre, toUnsigned(widthHundredthsMm), toUnsigned(lengthHundredthsMm),
            toUnsigned(gapHundredthsMm)};
}

}  // namespace quill::printer_app
