#include "printer_app/system_limits.h"

namespace quill::printer_app {

namespace {

void setImageLimits(pappl_system_t* system) {
    papplSystemSetMaxImageSize(system, kMaxImageBytes, kMaxImageSide, kMaxImageSide);
}

void limitPrinter(pappl_printer_t* printer, void*) { papplPrinterSetMaxActiveJobs(printer, kMaxActiveJobs); }

// A timer runs under the system's read lock: the printers' own locks only;
// the image limits (the system's write lock) come from limitNewPrinter.
bool limitAllPrinters(pappl_system_t* system, void*) {
    papplSystemIteratePrinters(system, limitPrinter, nullptr);
    return false;  // once
}

}  // namespace

void limitSystem(pappl_system_t* system) {
    setImageLimits(system);
    papplSystemIteratePrinters(system, limitPrinter, nullptr);
    papplSystemAddTimerCallback(system, 0, 0, limitAllPrinters, nullptr);
}

void limitNewPrinter(pappl_printer_t* printer, void* data) {
    limitPrinter(printer, data);
    setImageLimits(papplPrinterGetSystem(printer));
}

}  // namespace quill::printer_app
