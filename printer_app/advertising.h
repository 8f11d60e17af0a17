#pragma once

// The printers on DNS-SD (avahi-daemon), where clients look for them: PAPPL
// advertises a printer as the server starts and one added on its web page,
// but one made over IPP (the add subcommand, Create-Printer) only from the
// next start.

#include <pappl/pappl.h>

namespace quill::printer_app {

// As a printer is made: advertised at once when the server runs; as the
// state is loaded, left to the server's start.
void advertiseNewPrinter(pappl_printer_t* printer);

}  // namespace quill::printer_app
