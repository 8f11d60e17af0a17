#include "drivers/dither.h"

#include <algorithm>
#include <stdexcept>

namespace quill::drivers {

namespace {

constexpr int middle = 128;

MonoPage threshold(const GreyPage& grey) {
    MonoPage out = MonoPage::blank(grey.width, grey.height);
    for (std::size_t y = 0; y < grey.height; ++y) {
        for (std::size_t x = 0; x < grey.width; ++x) {
            if (grey.pixels[y * grey.width + x] < middle) out.setBlack(x, y);
        }
    }
    return out;
}

MonoPage errorDiffusion(const GreyPage& grey) {
    MonoPage out = MonoPage::blank(grey.width, grey.height);
    // Errors carried into this row and the next, one slot of margin each side
    // so that the 7/16, 3/16, 5/16, 1/16 weights need no edge checks. Whole
    // numbers scaled by 16 keep the sums exact.
    std::vector<int> here(grey.width + 2, 0);
    std::vector<int> below(grey.width + 2, 0);
    for (std::size_t y = 0; y < grey.height; ++y) {
        const bool leftward = y % 2 == 1;
        for (std::size_t i = 0; i < grey.width; ++i) {
            const std::size_t x = leftward ? grey.width - 1 - i : i;
            const std::size_t slot = x + 1;
            const int value = 16 * grey.pixels[y * grey.width + x] + here[slot];
            const bool black = value < 16 * middle;
            if (black) out.setBlack(x, y);
            const int error = value - (black ? 0 : 16 * 255);
            const std::size_t ahead = leftward ? slot - 1 : slot + 1;
            const std::size_t behind = leftward ? slot + 1 : slot - 1;
            // The last share takes what rounding left over: no error is lost.
            const int right = error * 7 / 16, downBehind = error * 3 / 16, down = error * 5 / 16;
            here[ahead] += right;
            below[behind] += downBehind;
            below[slot] += down;
            below[ahead] += error - right - downBehind - down;
        }
        here.swap(below);
        std::fill(below.begin(), below.end(), 0);
    }
    return out;
}

}  // namespace

MonoPage toMono(const GreyPage& grey, Halftone halftone) {
    if (grey.pixels.size() != grey.width * grey.height) {
        throw std::invalid_argument("grey page: pixel count does not match its size");
    }
    return halftone == Halftone::threshold ? threshold(grey) : errorDiffusion(grey);
}

}  // namespace quill::drivers
