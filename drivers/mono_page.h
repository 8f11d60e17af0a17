#pragma once

// A page of black and white dots as the printers take it: rows top to bottom,
// each row packed eight dots a byte, the leftmost dot in the most significant
// bit, 1 = black. A row is padded to whole bytes with white (0) bits.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quill::drivers {

using Bytes = std::vector<std::uint8_t>;

struct MonoPage {
    std::size_t width = 0;   // dots
    std::size_t height = 0;  // rows
    Bytes bits;              // rowBytes() * height bytes

    // A white page of the given size.
    static MonoPage blank(std::size_t width, std::size_t height) {
        return MonoPage{width, height, Bytes(bytesPerRow(width) * height, 0)};
    }

    static std::size_t bytesPerRow(std::size_t width) { return (width + 7) / 8; }
    std::size_t rowBytes() const { return bytesPerRow(width); }

    // The bits of a row's last byte that are dots, not padding.
    std::uint8_t lastByteMask() const {
        return static_cast<std::uint8_t>((0xFFU << ((8 - width % 8) % 8)) & 0xFFU);
    }

    const std::uint8_t* row(std::size_t y) const { return bits.data() + y * rowBytes(); }

    bool black(std::size_t x, std::size_t y) const {
        return ((row(y)[x / 8] >> (7 - x % 8)) & 1U) != 0;
    }

    void setBlack(std::size_t x, std::size_t y) {
        bits[y * rowBytes() + x / 8] |= static_cast<std::uint8_t>(0x80U >> (x % 8));
    }

    bool rowBlank(std::size_t y) const {
        const std::uint8_t* r = row(y);
        for (std::size_t i = 0; i + 1 < rowBytes(); ++i) {
            if (r[i] != 0) return false;
        }
        return rowBytes() == 0 || (r[rowBytes() - 1] & lastByteMask()) == 0;
    }
};

}  // namespace quill::drivers
