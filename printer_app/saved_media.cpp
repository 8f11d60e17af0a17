/*
 * Gives each printer's default and loaded media the size names its driver lists, working on a copy
 * of the driver data. Changes reach the printer only through the two PAPPL setters, each called
 * only when a name changed.
 */
#include "printer_app/saved_media.h"

#include <cstdio>

#include "printer_app/drivers.h"

namespace quill::printer_app {

namespace {

// True when `col` was renamed.
bool rename(const DriverModel& model, pappl_media_col_t& col) {
    const char* listed = listedMediaName(model, col);
    if (listed == nullptr) return false;
    std::snprintf(col.size_name, sizeof col.size_name, "%s", listed);
    return true;
}

void renamePrinterMedia(pappl_printer_t* printer, void*) {
    const DriverModel* model = driverOf(printer);
    if (model == nullptr) return;
    pappl_pr_driver_data_t data{};
    if (papplPrinterGetDriverData(printer, &data) == nullptr) return;
    if (rename(*model, data.media_default)) {
        papplLogPrinter(printer, PAPPL_LOGLEVEL_INFO, "Default media renamed to '%s'.", data.media_default.size_name);
        papplPrinterSetDriverDefaults(printer, &data, 0, nullptr);
    }
    bool ready = false;
    // The |= runs rename for every source even after one has changed; a short-circuiting || would
    // leave the later ones with their old names.
    for (int i = 0; i < data.num_source && i < PAPPL_MAX_SOURCE; ++i) ready |= rename(*model, data.media_ready[i]);
    if (ready) papplPrinterSetReadyMedia(printer, data.num_source, data.media_ready);
}

}  // namespace

void renameSavedMedia(pappl_system_t* system) { papplSystemIteratePrinters(system, renamePrinterMedia, nullptr); }

}  // namespace quill::printer_app
