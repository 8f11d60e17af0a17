/*
 * Turns a driver model into page bounds in dots, then holds a client's raster header against them.
 * pageLimitsFor's result is passed to checkPage, which tests size first, then pixel format, then
 * line length, and stops at the first failure. The answer is either a PageHeader or a PageRefused
 * with the reason; no state is kept between calls.
 */
#include "printer_app/page_limits.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace quill::printer_app {

namespace {

// Hundredths of a millimetre to dots at the printers' resolution, rounded up.
std::size_t dotsFor(int hundredthsMm) {
    // A negative length counts as 0, and 64 bits keep the product from overflowing. At 203 dpi,
    // 4805 (48.05 mm) gives 975415 / 2540, just over 384, so 385 dots.
    const std::uint64_t scaled = static_cast<std::uint64_t>(std::max(0, hundredthsMm)) * kDpi;
    return static_cast<std::size_t>((scaled + 2539) / 2540);
}

PageRefused refused(std::string reason) { return PageRefused{std::move(reason)}; }

}  // namespace

PageLimits pageLimitsFor(const DriverModel& model) {
    int longest = 0;
    for (const char* name : model.media) {
        // A name libcups doesn't know is skipped; if none is known, longest stays 0 and maxLines
        // is just kRoundingDots.
        if (const pwg_media_t* pwg = pwgMediaForPWG(name)) longest = std::max(longest, pwg->length);
    }
    // The millimetres are rounded to the nearest, for the message only: 4805 becomes 48.
    return {model.headDots + kRoundingDots, dotsFor(longest) + kRoundingDots, (longest + 50) / 100};
}

std::variant<PageHeader, PageRefused> checkPage(const cups_page_header2_t& h, const PageLimits& limits) {
    const std::size_t width = h.cupsWidth;
    const std::size_t height = h.cupsHeight;
    if (width == 0 || height == 0)
        return refused("has no size (" + std::to_string(width) + " x " + std::to_string(height) + " dots).");
    // maxWidth includes the rounding dots: a 384-dot head accepts 387 and refuses 388.
    if (width > limits.maxWidth)
        return refused("is " + std::to_string(width) + " dots wide; the printer's head has " +
                       std::to_string(limits.maxWidth - kRoundingDots) + ".");
    if (height > limits.maxLines)
        return refused("is " + std::to_string(height) + " lines long; the printer takes at most " +
                       std::to_string(limits.maxLines) + " (" + std::to_string(limits.longestMm) + " mm).");

    PageHeader page{width, height, Pixels::grey8};
    // Any number the client sent, not only the enumeration's: read as one.
    std::uint32_t space = 0;
    static_assert(sizeof space == sizeof h.cupsColorSpace);
    std::memcpy(&space, &h.cupsColorSpace, sizeof space);
    const bool black = space == CUPS_CSPACE_K;
    const bool grey = space == CUPS_CSPACE_SW || space == CUPS_CSPACE_W;
    if (h.cupsBitsPerPixel == 1 && black) {
        page.pixels = Pixels::black1;
    } else if (h.cupsBitsPerPixel == 8 && (black || grey)) {
        // The 8-bit kinds stay apart because their values run opposite ways: 0 is no ink in K, but
        // black in W and SW.
        page.pixels = black ? Pixels::black8 : Pixels::grey8;
    } else {
        return refused("has " + std::to_string(h.cupsBitsPerPixel) + " bits a pixel in colour space " +
                       std::to_string(space) + "; only 8-bit grey or black and 1-bit black can be printed.");
    }
    // Lines are read and written as this many bytes: they must hold the
    // width's pixels exactly.
    const std::size_t lineBytes = (width * h.cupsBitsPerPixel + 7) / 8;
    if (h.cupsBytesPerLine != lineBytes)
        return refused("has lines of " + std::to_string(h.cupsBytesPerLine) + " bytes; " +
                       std::to_string(width) + " pixels take " + std::to_string(lineBytes) + ".");
    return page;
}

}  // namespace quill::printer_app
