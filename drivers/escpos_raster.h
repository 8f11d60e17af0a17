#pragma once

// Pages for ESC/POS receipt printers as GS v 0 raster bit images.

#include <cstddef>

#include "drivers/mono_page.h"

namespace quill::drivers {

// Rows a band holds unless told otherwise. GS v 0 allows up to 65535 rows,
// but the small printers buffer a band whole before printing it, and some
// drop or garble a band larger than their buffer. 24 rows is the height of
// one line of the standard font and of a 24-dot ESC * pass, a unit every
// printer handles: 1152 bytes at 58 mm (384 dots), 1728 bytes at 80 mm. The
// cost is an 8-byte header a band, under 1 % of the data.
inline constexpr std::size_t defaultBandRows = 24;

struct EscPosPageOptions {
    std::size_t bandRows = defaultBandRows;  // at least 1
    // Roll paper: drop the blank rows below the last black dot, so that a
    // page is as long as its content.
    bool trimTrailingBlank = false;
    // And those above the first: a document's are its spacing and stay, but
    // a picture placed in the middle of a tall page has only waste there.
    bool trimLeadingBlank = false;
    // Feed to the cutter and cut (GS V 66 0) after the page.
    bool cut = false;
};

// ESC @: the printer's modes back to their defaults; starts a job.
Bytes escposJobStart();

// The page as GS v 0 bands (1D 76 30 00 xL xH yL yH, then the rows), top to
// bottom, then the cut if asked. Throws std::invalid_argument for a band
// height of 0, or a page wider than 65535 bytes a row or whose bits do not
// fill it.
Bytes escposPage(const MonoPage& page, const EscPosPageOptions& options);

}  // namespace quill::drivers
