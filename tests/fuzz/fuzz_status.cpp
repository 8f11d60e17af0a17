// A printer's status answers as they come from the radio: any bytes, read
// after a query in either language. Beyond not crashing: an ESC/POS answer
// never takes XON or XOFF, an answer takes no byte once whole, and a whole
// answer took exactly as many bytes as were asked for. The ESC/POS stream
// also goes through the automatic status reader, in the order the run
// offers it (reports first): a report never takes XON, XOFF or a DLE EOT
// answer's byte.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "drivers/printer_status.h"

using quill::drivers::AutomaticStatus;
using quill::drivers::StatusAnswer;
using quill::drivers::StatusLanguage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const StatusLanguage language = (data[0] & 1) != 0 ? StatusLanguage::Tspl : StatusLanguage::EscPos;
    const std::size_t asked = language == StatusLanguage::Tspl ? 1 : 3;
    StatusAnswer answer(language);
    AutomaticStatus reports;
    std::size_t taken = 0;
    for (std::size_t i = 1; i < size; ++i) {
        if (language == StatusLanguage::EscPos && reports.take(data[i])) {
            if (data[i] == 0x11 || data[i] == 0x13 || (data[i] & 0x93) == 0x12) std::abort();
            continue;
        }
        const bool wasComplete = answer.complete();
        const bool took = answer.take(data[i]);
        if (took && wasComplete) std::abort();
        if (took && language == StatusLanguage::EscPos && (data[i] == 0x11 || data[i] == 0x13)) std::abort();
        if (took) ++taken;
    }
    if (answer.complete() != (taken == asked)) std::abort();
    if (answer.complete() && answer.condition() != answer.condition()) std::abort();
    return 0;
}
