/*
 * Turns a page of dots into ESC/POS bytes: checks its size, narrows the rows to those that are
 * kept, then writes them in bands, each behind its own header.
 */
#include "drivers/escpos_raster.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace quill::drivers {

namespace {

constexpr std::uint8_t ESC = 0x1B, GS = 0x1D;

// Low byte first, so 300 becomes 2C 01; a value above 65535 would lose its upper bits, hence the
// limits in `escposPage`.
void appendLittle16(Bytes& out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

}  // namespace

Bytes escposJobStart() { return {ESC, '@'}; }

Bytes escposPage(const MonoPage& page, const EscPosPageOptions& options) {
    if (options.bandRows == 0) throw std::invalid_argument("ESC/POS: a band needs at least one row");
    const std::size_t rowBytes = page.rowBytes();
    if (rowBytes > 0xFFFF) throw std::invalid_argument("ESC/POS: page too wide for GS v 0");
    if (page.bits.size() != rowBytes * page.height) {
        throw std::invalid_argument("ESC/POS: page bits do not match its size");
    }
    // One past the last row kept; with trimming, a wholly blank page comes down to 0 and yields no
    // band.
    std::size_t rows = page.height;
    if (options.trimTrailingBlank) {
        while (rows > 0 && page.rowBlank(rows - 1)) --rows;
    }
    std::size_t first = 0;
    if (options.trimLeadingBlank) {
        while (first < rows && page.rowBlank(first)) ++first;
    }
    const std::size_t bandRows = std::min<std::size_t>(options.bandRows, 0xFFFF);

    Bytes out;
    out.reserve(rows * rowBytes + (rows / bandRows + 1) * 8 + 4);
    for (std::size_t top = first; top < rows && rowBytes > 0; top += bandRows) {
        // The last band takes what is left: 100 rows in bands of 24 end with one of 4.
        const std::size_t n = std::min(bandRows, rows - top);
        out.insert(out.end(), {GS, 'v', '0', 0});
        appendLittle16(out, rowBytes);
        appendLittle16(out, n);
        for (std::size_t y = top; y < top + n; ++y) {
            out.insert(out.end(), page.row(y), page.row(y) + rowBytes);
            // At 380 dots a row takes 48 bytes and the mask is F0, so its last four bits are
            // cleared.
            out.back() &= page.lastByteMask();  // whatever the page held there, white
        }
    }
    if (options.cut) out.insert(out.end(), {GS, 'V', 66, 0});
    return out;
}

}  // namespace quill::drivers
