#pragma once

// Printers saved by an earlier version name their default and loaded media
// as the driver then did (a receipt roll's page once in the oe_ class): as
// the state is loaded, such a name becomes the one the driver lists for
// that size, so that media-default and media-ready stay among
// media-supported.

#include <pappl/pappl.h>

namespace quill::printer_app {

// After papplSystemLoadState.
void renameSavedMedia(pappl_system_t* system);

}  // namespace quill::printer_app
