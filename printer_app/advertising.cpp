#include "printer_app/advertising.h"

#include <string>

namespace quill::printer_app {

void advertiseNewPrinter(pappl_printer_t* printer) {
    // Setting the name PAPPL gave it registers the printer, and does nothing
    // more while the server is not running. A printer without a name (none
    // is given on creation) stays unadvertised.
    char name[256] = "";
    if (papplPrinterGetDNSSDName(printer, name, sizeof name) == nullptr || name[0] == '\0') return;
    papplPrinterSetDNSSDName(printer, std::string(name).c_str());
}

}  // namespace quill::printer_app
