/*
 * Sets PAPPL's image and queue bounds: limitSystem covers the printers present when it runs,
 * limitNewPrinter one created later, both through limitPrinter.
 */
#include "printer_app/system_limits.h"

namespace quill::printer_app {

namespace {

void limitPrinter(pappl_printer_t* printer, void*) { papplPrinterSetMaxActiveJobs(printer, kMaxActiveJobs); }

}  // namespace

void limitSystem(pappl_system_t* system) {
    papplSystemSetMaxImageSize(system, kMaxImageBytes, kMaxImageSide, kMaxImageSide);
    papplSystemIteratePrinters(system, limitPrinter, nullptr);
}

void limitNewPrinter(pappl_printer_t* printer) { limitPrinter(printer, nullptr); }

}  // namespace quill::printer_app
