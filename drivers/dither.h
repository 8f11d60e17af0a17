#pragma once

// Grey pages to black and white dots. The grey convention is that of PWG
// raster's sgray: 8 bits a pixel, 0 = black, 255 = white.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "drivers/mono_page.h"

namespace quill::drivers {

struct GreyPage {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<std::uint8_t> pixels;  // width * height, row by row
};

enum class Halftone {
    // A dot wherever the grey is darker than the middle (< 128): crisp text
    // and line art; pure black and white come out unchanged.
    threshold,
    // Floyd-Steinberg error diffusion for photos and grey fills, run
    // serpentine (rows alternate direction) so that the error does not
    // drift to one side and draw diagonal "worms" in flat areas. Pure black
    // and white carry no error, so they too come out unchanged.
    errorDiffusion,
};

// The page at the same size in dots. Throws std::invalid_argument when the
// pixels do not fill width * height.
MonoPage toMono(const GreyPage& grey, Halftone halftone);

}  // namespace quill::drivers
