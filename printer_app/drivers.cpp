#include "printer_app/drivers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "printer_app/icons.h"
#include "printer_app/job_callbacks.h"

namespace quill::printer_app {

namespace {

// Receipt rolls are given the head's width (384 dots: 48.05 mm, 576 dots:
// 72.08 mm at 203 dpi), not the paper's 58 or 80 mm: the client then draws
// its page onto exactly the dots there are, and a raster made for the
// printer arrives dot for dot. A page runs as long as its content (the blank
// above and below it is trimmed, as receipt-trim says) up to the roll's
// stated maximum of one metre. A size in millimetres is named in the metric
// class (om_), in inches in na_ or oe_: clients check the class against the
// unit.
const std::array<DriverModel, 3> kModels{{
    {"escpos_58mm", "ESC/POS receipt printer, 58 mm (384 dots)", Family::escpos, 384,
     {"roll_max_48.05x1000mm", "roll_min_48.05x25mm", "om_58mm-receipt_48.05x200mm"},
     "om_58mm-receipt_48.05x200mm", "application/vnd.escpos"},
    {"escpos_80mm", "ESC/POS receipt printer, 80 mm (576 dots)", Family::escpos, 576,
     {"roll_max_72.08x1000mm", "roll_min_72.08x25mm", "om_80mm-receipt_72.08x200mm"},
     "om_80mm-receipt_72.08x200mm", "application/vnd.escpos"},
    // A 4 in head (832 dots) takes every label from 40 x 30 mm to 4 x 6 in.
    {"tspl_labels", "TSPL label printer, 40 x 30 mm to 4 x 6 in", Family::tspl, 832,
     {"om_40x30mm_40x30mm", "om_50x30mm_50x30mm", "om_57x32mm_57x32mm", "om_60x40mm_60x40mm",
      "om_100x100mm_100x100mm", "om_100x150mm_100x150mm", "na_index-4x6_4x6in"},
     "om_40x30mm_40x30mm", "application/vnd.tspl"},
}};

// A media size by its PWG name; a roll's default is a concrete length.
pappl_media_col_t mediaCol(const char* name, Family family) {
    pappl_media_col_t col{};
    std::strncpy(col.size_name, name, sizeof col.size_name - 1);
    if (const pwg_media_t* pwg = pwgMediaForPWG(name)) {
        col.size_width = pwg->width;
        col.size_length = pwg->length;
    }
    std::strncpy(col.source, family == Family::escpos ? "main-roll" : "main", sizeof col.source - 1);
    std::strncpy(col.type, family == Family::escpos ? "continuous" : "labels", sizeof col.type - 1);
    col.tracking = family == Family::escpos ? PAPPL_MEDIA_TRACKING_CONTINUOUS : PAPPL_MEDIA_TRACKING_GAP;
    return col;
}

// Attributes PAPPL 1.3.1 does not make, as these printers are: none offers
// a client what it would ask for and not get.
void addDescription(ipp_t* attrs) {
    // Get-Printer-Attributes takes no preferred-attributes here.
    ippAddBoolean(attrs, IPP_TAG_PRINTER, "preferred-attributes-supported", 0);
    // A grey page is halftoned to black dots as it is: no colour to render.
    ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-supported", nullptr, "auto");
    ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-default", nullptr, "auto");
    // One-sided: no back side is printed, none is turned.
    ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "pwg-raster-document-sheet-back", nullptr, "normal");
}

}  // namespace

std::span<const DriverModel> driverModels() { return kModels; }

const DriverModel* findDriver(std::string_view name) {
    auto found = std::find_if(kModels.begin(), kModels.end(), [&](const DriverModel& m) { return name == m.name; });
    return found != kModels.end() ? &*found : nullptr;
}

const DriverModel* driverOf(pappl_printer_t* printer) {
    const char* name = papplPrinterGetDriverName(printer);
    return name != nullptr ? findDriver(name) : nullptr;
}

drivers::StatusLanguage statusLanguageOf(const DriverModel& model) {
    return model.family == Family::tspl ? drivers::StatusLanguage::Tspl : drivers::StatusLanguage::EscPos;
}

const char* listedMediaName(const DriverModel& model, const pappl_media_col_t& col) {
    const std::string_view name(col.size_name, strnlen(col.size_name, sizeof col.size_name));
    for (const char* listed : model.media) {
        if (name == listed) return nullptr;
    }
    for (const char* listed : model.media) {
        const pwg_media_t* pwg = pwgMediaForPWG(listed);
        // A roll's bounds are no page of their own.
        if (pwg != nullptr && pwg->width == col.size_width && pwg->length == col.size_length &&
            !std::string_view(listed).starts_with("roll_"))
            return listed;
    }
    return nullptr;
}

std::vector<pappl_pr_driver_t> papplDriverList() {
    std::vector<pappl_pr_driver_t> list;
    for (const DriverModel& m : kModels) list.push_back({m.name, m.description, nullptr, nullptr});
    return list;
}

bool fillDriverData(const DriverModel& model, pappl_pr_driver_data_t& data, ipp_t** attrs) {
    const bool receipt = model.family == Family::escpos;
    data.printfile_cb = printRawFile;
    data.rstartjob_cb = startRasterJob;
    data.rstartpage_cb = startRasterPage;
    data.rwriteline_cb = writeRasterLine;
    data.rendpage_cb = endRasterPage;
    data.rendjob_cb = endRasterJob;

    data.format = model.format;
    std::strncpy(data.make_and_model, model.description, sizeof data.make_and_model - 1);
    data.ppm = 10;
    data.kind = receipt ? PAPPL_KIND_RECEIPT | PAPPL_KIND_ROLL : PAPPL_KIND_LABEL;
    setIcons(model.family, data);

    // Grey lines only: the pages are halftoned here (Floyd-Steinberg for
    // photos). PAPPL 1.3 hands a client's black_1 page to the driver under
    // an 8-bit header when it does not force black_1, so black_1 is not
    // offered; sgray_8 is what IPP Everywhere requires anyway.
    data.color_supported = PAPPL_COLOR_MODE_AUTO | PAPPL_COLOR_MODE_MONOCHROME | PAPPL_COLOR_MODE_BI_LEVEL;
    data.color_default = PAPPL_COLOR_MODE_MONOCHROME;
    data.raster_types = PAPPL_PWG_RASTER_TYPE_SGRAY_8;
    data.force_raster_type = PAPPL_PWG_RASTER_TYPE_NONE;
    data.content_default = PAPPL_CONTENT_AUTO;
    data.quality_default = IPP_QUALITY_NORMAL;
    data.scaling_default = PAPPL_SCALING_AUTO;
    data.duplex = PAPPL_DUPLEX_NONE;
    data.sides_supported = PAPPL_SIDES_ONE_SIDED;
    data.sides_default = PAPPL_SIDES_ONE_SIDED;

    // The paper speed the job's raster is sent at, at most (print-speed,
    // hundredths of a millimetre a second): 25 to 200 mm/s. The default,
    // the fastest, sets no pace: the link and the printer's own flow
    // control do; a printer that drops what comes too fast and says
    // nothing is given its own speed in its settings.
    data.speed_supported[0] = kSlowestSpeed;
    data.speed_supported[1] = kFastestSpeed;
    data.speed_default = kFastestSpeed;

    data.num_resolution = 1;
    data.x_resolution[0] = data.y_resolution[0] = kDpi;
    data.x_default = data.y_default = kDpi;

    // The media are the printable area: borderless. Each size is offered
    // with margins of 0.01 mm too (no dot lost at 203 dpi): CUPS 2.4.2's
    // everywhere queue names its default page by size alone, and with only
    // borderless sizes (named "....Borderless") it matched none and printed
    // on Letter.
    data.borderless = true;
    data.left_right = kHairMargin;
    data.bottom_top = kHairMargin;
    data.num_media = static_cast<int>(model.media.size());
    for (std::size_t i = 0; i < model.media.size() && i < PAPPL_MAX_MEDIA; ++i) data.media[i] = model.media[i];
    data.media_default = mediaCol(model.defaultMedia, model.family);
    data.media_ready[0] = data.media_default;
    data.num_source = 1;
    data.source[0] = receipt ? "main-roll" : "main";
    data.num_type = 1;
    data.type[0] = receipt ? "continuous" : "labels";
    data.tracking_supported = receipt ? PAPPL_MEDIA_TRACKING_CONTINUOUS : PAPPL_MEDIA_TRACKING_GAP;

    // Pages come upright: a client that rotates them for the paper does so
    // itself (PAPPL's own default is "none").
    data.orient_default = IPP_ORIENT_PORTRAIT;

    data.num_vendor = receipt ? 2 : 0;
    if (receipt) {
        data.vendor[0] = kCutOption;
        data.vendor[1] = kTrimOption;
    }
    if (attrs != nullptr) {
        if (*attrs == nullptr) *attrs = ippNew();
        addDescription(*attrs);
        if (receipt) {
            static const char* const cuts[] = {kCutNone, kCutPage, kCutJob};
            ippAddStrings(*attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "receipt-cut-supported", 3, nullptr, cuts);
            ippAddString(*attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "receipt-cut-default", nullptr, kCutJob);
            static const char* const trims[] = {kTrimTopAndBottom, kTrimBottom, kTrimNone};
            ippAddStrings(*attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "receipt-trim-supported", 3, nullptr, trims);
            ippAddString(*attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "receipt-trim-default", nullptr,
                         kTrimTopAndBottom);
        }
    }
    return true;
}

bool driverCallback(pappl_system_t*, const char* driverName, const char*, const char*, pappl_pr_driver_data_t* data,
                    ipp_t** attrs, void*) {
    const DriverModel* model = driverName != nullptr ? findDriver(driverName) : nullptr;
    if (model == nullptr || data == nullptr) return false;
    return fillDriverData(*model, *data, attrs);
}

}  // namespace quill::printer_app
