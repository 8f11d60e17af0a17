#pragma once

// How fast a thermal printer takes raster: a dot line is its head's dots
// over eight bytes, and it prints so many lines a millimetre (203 dpi) at
// its paper speed. Sent faster than that, the bytes wait in a buffer of a
// few kilobytes that a printer without flow control overflows.

#include <cstddef>

namespace quill::drivers {

inline constexpr double kDotLinesPerMm = 203.0 / 25.4;

// Bytes a second of a `headDots`-wide raster at `mmPerSecond` of paper.
constexpr double rasterBytesPerSecond(std::size_t headDots, double mmPerSecond) {
    return static_cast<double>((headDots + 7) / 8) * kDotLinesPerMm * mmPerSecond;
}

}  // namespace quill::drivers
