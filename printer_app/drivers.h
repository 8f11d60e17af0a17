#pragma once

// The printers this application drives: ESC/POS receipt printers and TSPL
// label printers, all 203 dpi and 1-bit black. Each model is a PAPPL driver;
// its driver data (media, resolution, raster types, callbacks) comes from the
// table here.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include <pappl/pappl.h>

#include "drivers/printer_status.h"

namespace quill::printer_app {

enum class Family { escpos, tspl };

inline constexpr int kDpi = 203;
// print-speed, in hundredths of a millimetre a second.
inline constexpr int kSlowestSpeed = 2500;
inline constexpr int kFastestSpeed = 20000;
// Margins offered beside borderless, hundredths of a mm: less than a dot.
inline constexpr int kHairMargin = 1;

// What a receipt page is cut after ("receipt-cut" job and printer option).
inline constexpr const char* kCutOption = "receipt-cut";
inline constexpr const char* kCutNone = "none";
inline constexpr const char* kCutPage = "page";
inline constexpr const char* kCutJob = "job";

// What blank paper a receipt page is spared ("receipt-trim" job and printer
// option): the dot rows above its first black dot and below its last, only
// those below, or none (the page fed as sent). Blank rows between dots stay.
inline constexpr const char* kTrimOption = "receipt-trim";
inline constexpr const char* kTrimTopAndBottom = "top-and-bottom";
inline constexpr const char* kTrimBottom = "bottom";
inline constexpr const char* kTrimNone = "none";

struct DriverModel {
    const char* name;         // PAPPL's driver name, e.g. "escpos_58mm"
    const char* description;  // shown as the make and model
    Family family;
    // Dots across the head; a receipt roll's media is as wide as this, so
    // that the client's raster maps onto the dots one to one.
    std::size_t headDots;
    // PWG media names; a roll is the pair roll_min_ / roll_max_.
    std::vector<const char*> media;
    const char* defaultMedia;
    const char* format;  // the printer's own language, passed through raw
};

// Every model, in the order "drivers" lists them.
std::span<const DriverModel> driverModels();
const DriverModel* findDriver(std::string_view name);
// The model of a printer PAPPL made; null for a driver not ours.
const DriverModel* driverOf(pappl_printer_t* printer);
// The language its status is asked in.
drivers::StatusLanguage statusLanguageOf(const DriverModel& model);

// For a media size the model does not list by that name (one a printer was
// saved with before a rename), the listed name of the same size; null for
// a listed name or a size not listed at all.
const char* listedMediaName(const DriverModel& model, const pappl_media_col_t& col);

// The table for papplMainloop; its strings point into driverModels().
std::vector<pappl_pr_driver_t> papplDriverList();

// Fills `data` (and, when asked, the vendor attributes in `*attrs`) for the
// model; false for a model not in the table. Sets the raster and raw
// callbacks of printer_app/job_callbacks.h.
bool fillDriverData(const DriverModel& model, pappl_pr_driver_data_t& data, ipp_t** attrs);

// PAPPL's driver callback (pappl_pr_driver_cb_t).
bool driverCallback(pappl_system_t* system, const char* driverName, const char* deviceUri, const char* deviceId,
                    pappl_pr_driver_data_t* data, ipp_t** attrs, void* context);

}  // namespace quill::printer_app
