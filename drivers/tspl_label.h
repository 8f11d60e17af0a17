#pragma once

// Pages for TSPL label printers: each page one label, drawn as a BITMAP.
//
// As TSC's TSPL/TSPL2 programming manual gives them: each command is a line
// ended by CR LF; SIZE and GAP take bare numbers in inches or numbers
// followed by " mm" (the metric system); BITMAP x,y,width,height,mode,data
// takes its width in bytes, its height in dots, mode 0 (OVERWRITE), then
// width * height bytes of binary rows, most significant bit leftmost, in
// which a 0 bit prints, the inverse of ESC/POS.

#include <cstdint>

#include "drivers/mono_page.h"

namespace quill::drivers {

enum class LengthUnit { millimetre, inch };

// The label stock. Lengths are in hundredths of the unit, so that both
// 100 x 150 mm and 4 x 6 in (SIZE 4,6) are written as sold.
struct LabelMedia {
    LengthUnit unit = LengthUnit::millimetre;
    std::uint32_t width = 0;   // across the head
    std::uint32_t height = 0;  // along the feed
    std::uint32_t gap = 0;     // between labels; 0 for continuous stock
};

// SIZE, GAP, CLS, BITMAP 0,0 of the page, PRINT 1,1. Throws
// std::invalid_argument when the page's bits do not fill it.
Bytes tsplLabel(const MonoPage& page, const LabelMedia& media);

}  // namespace quill::drivers
