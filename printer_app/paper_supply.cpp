#include "printer_app/paper_supply.h"

#include <cstdio>

#include "printer_app/drivers.h"

namespace quill::printer_app {

namespace {

// printer-supply levels as the Printer MIB counts them: a percentage, or
// -2 for unknown and -3 for some left, which is all a paper sensor knows
// of a roll that is not near its end.
constexpr int kUnknown = -2;
constexpr int kSomeLeft = -3;
constexpr int kNearlyOut = 5;
constexpr int kOut = 0;

void showLevel(pappl_printer_t* printer, int level) {
    pappl_supply_t paper{};
    paper.color = PAPPL_SUPPLY_COLOR_NO_COLOR;
    const DriverModel* model = driverOf(printer);
    std::snprintf(paper.description, sizeof paper.description, "%s",
                  model != nullptr && model->family == Family::tspl ? "Labels" : "Paper roll");
    paper.is_consumed = true;
    paper.level = level;
    paper.type = PAPPL_SUPPLY_TYPE_OTHER;
    papplPrinterSetSupplies(printer, 1, &paper);
}

}  // namespace

void showPaperUnknown(pappl_printer_t* printer) { showLevel(printer, kUnknown); }

void showPaper(pappl_printer_t* printer, const delivery::PrinterStatus& reported) {
    showLevel(printer, reported.mediaEmpty ? kOut : reported.mediaLow ? kNearlyOut : kSomeLeft);
}

}  // namespace quill::printer_app
