// Writes one page through the drivers for the test bed's decoders to read
// back (testbed/drivers_sample_test.py): argv[1] gets it as an ESC/POS job,
// argv[2] as a 58 x 40 mm TSPL label. The page is drawn by samplePageDot,
// which the Python test repeats.

#include <cstddef>
#include <cstdio>
#include <fstream>

#include "drivers/escpos_raster.h"
#include "drivers/tspl_label.h"

namespace {

using quill::drivers::Bytes;
using quill::drivers::MonoPage;

constexpr std::size_t width = 203, height = 61;  // not whole bytes; three bands and a bit

bool samplePageDot(std::size_t x, std::size_t y) {
    if (y == 30 || y >= 56) return false;  // a blank row inside, blank rows at the foot
    return (x * x + 3 * y) % 7 < 3;
}

bool write(const char* path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: drivers_sample ESCPOS.BIN TSPL.BIN\n", stderr);
        return 64;
    }
    MonoPage page = MonoPage::blank(width, height);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            if (samplePageDot(x, y)) page.setBlack(x, y);
        }
    }
    Bytes escpos = quill::drivers::escposJobStart();
    const Bytes bands = quill::drivers::escposPage(page, {.cut = true});
    escpos.insert(escpos.end(), bands.begin(), bands.end());
    const Bytes label = quill::drivers::tsplLabel(page, {quill::drivers::LengthUnit::millimetre, 5800, 4000, 200});
    return write(argv[1], escpos) && write(argv[2], label) ? 0 : 1;
}
