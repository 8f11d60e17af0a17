#pragma once

// The printer's paper (its roll, or its labels) as its one supply
// (printer-supply): level unknown until the printer itself reports on its
// paper sensor, then some left, nearly out or out.

#include <pappl/pappl.h>

#include "delivery/delivery_events.h"

namespace quill::printer_app {

// As a printer is made or loaded: nothing is known of its paper yet.
void showPaperUnknown(pappl_printer_t* printer);
// What the printer last said of itself.
void showPaper(pappl_printer_t* printer, const delivery::PrinterStatus& reported);

}  // namespace quill::printer_app
