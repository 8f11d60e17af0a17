/*
 * Turns a one-bit page into the bytes of one TSPL label job: set-up lines as text, the page as raw
 * inverted rows, then the print command. The page's size is checked before a byte is written, and
 * everything then goes in order into one buffer. Lengths become text by integer arithmetic alone,
 * so no rounding creeps in.
 */
#include "drivers/tspl_label.h"

#include <cstddef>
#include <stdexcept>
#include <string>

namespace quill::drivers {

namespace {

// 10160 -> "101.6", 400 -> "4", 12 -> "0.12".
std::string decimal(std::uint32_t hundredths) {
    std::string text = std::to_string(hundredths / 100);
    const std::uint32_t fraction = hundredths % 100;
    if (fraction != 0) {
        text += '.';
        // The tenths digit is written even when it is 0, to hold its place: 1205 gives 12 and a
        // fraction of 5, so "12.05".
        text += static_cast<char>('0' + fraction / 10);
        if (fraction % 10 != 0) text += static_cast<char>('0' + fraction % 10);
    }
    return text;
}

std::string length(std::uint32_t hundredths, LengthUnit unit) {
    return decimal(hundredths) + (unit == LengthUnit::millimetre ? " mm" : "");
}

void appendLine(Bytes& out, const std::string& line) {
    out.insert(out.end(), line.begin(), line.end());
    out.push_back('\r');
    out.push_back('\n');
}

}  // namespace

Bytes tsplLabel(const MonoPage& page, const LabelMedia& media) {
    const std::size_t rowBytes = page.rowBytes();
    if (page.bits.size() != rowBytes * page.height) {
        throw std::invalid_argument("TSPL: page bits do not match its size");
    }
    Bytes out;
    out.reserve(rowBytes * page.height + 128);
    appendLine(out, "SIZE " + length(media.width, media.unit) + "," + length(media.height, media.unit));
    appendLine(out, "GAP " + length(media.gap, media.unit) + "," + length(0, media.unit));
    appendLine(out, "CLS");
    // An empty page gets no BITMAP, though the other commands still go out; past this test each
    // row has a last byte for out.back() to change.
    if (rowBytes > 0 && page.height > 0) {
        const std::string head =
            "BITMAP 0,0," + std::to_string(rowBytes) + "," + std::to_string(page.height) + ",0,";
        out.insert(out.end(), head.begin(), head.end());
        for (std::size_t y = 0; y < page.height; ++y) {
            const std::uint8_t* row = page.row(y);
            // The complement is an int, so the cast keeps its low eight bits: 0xF0 becomes 0x0F.
            for (std::size_t i = 0; i < rowBytes; ++i) out.push_back(static_cast<std::uint8_t>(~row[i]));
            // Padding set to 1: white in TSPL, whatever the page held there.
            out.back() |= static_cast<std::uint8_t>(~page.lastByteMask());
        }
        out.push_back('\r');
        out.push_back('\n');
    }
    appendLine(out, "PRINT 1,1");
    return out;
}

}  // namespace quill::drivers
