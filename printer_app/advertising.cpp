#include "printer_app/advertising.h"

namespace quill::printer_app {

void advertiseNewPrinter(pappl_printer_t* printer) {
    // Setting the name PAPPL gave it registers the printer, and does nothing
    // more while the server is not running. A printer without a name stays
    // unadvertised.
    char name[256] = "";
    if (papplPrinterGetDNSSDName(printer, name, sizeof name) == nullptr || name[0] == '\0') return;
    papplPrinterSetDNSSDName(printer, name);
}

}  // namespace quill::printer_app
