#include "printer_app/icons.h"

#include <cstddef>
#include <span>

namespace quill::printer_app {

namespace {

// receipt_48, receipt_128, ..., label_512: the PNGs' bytes, written by
// printer_app/CMakeLists.txt from printer_app/icons/.
#include "printer_app/icon_data.inc"

void point(pappl_icon_t& icon, std::span<const unsigned char> png) {
    icon.filename[0] = '\0';
    icon.data = png.data();
    icon.datalen = png.size();
}

}  // namespace

void setIcons(Family family, pappl_pr_driver_data_t& data) {
    // PAPPL's order: small (48), medium (128), large (512).
    if (family == Family::tspl) {
        point(data.icons[0], label_48);
        point(data.icons[1], label_128);
        point(data.icons[2], label_512);
    } else {
        point(data.icons[0], receipt_48);
        point(data.icons[1], receipt_128);
        point(data.icons[2], receipt_512);
    }
}

}  // namespace quill::printer_app
