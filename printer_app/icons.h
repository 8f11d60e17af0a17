#pragma once

// The printers' own icons, one picture for each kind of printer (a receipt
// printer, a roll of labels) at the three sizes PAPPL serves as
// printer-icons and shows on the printer's web page. Drawn by
// printer_app/icons/draw.py; the PNGs are built into the program.

#include <pappl/pappl.h>

#include "printer_app/drivers.h"

namespace quill::printer_app {

// Points the driver data's icons at the family's pictures (static data).
void setIcons(Family family, pappl_pr_driver_data_t& data);

}  // namespace quill::printer_app
