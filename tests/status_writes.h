#pragma once

// A run's writes that ask a printer for its state or switch its automatic
// status, told apart from the job's own writes.

#include <cstdint>
#include <vector>

#include "drivers/printer_status.h"

namespace quill::testing_support {

// A query, alone or behind the switch that turns automatic status off.
inline bool asksStatus(const std::vector<std::uint8_t>& bytes, drivers::StatusLanguage language) {
    const auto query = drivers::statusQuery(language);
    auto off = drivers::automaticStatus(false);
    off.insert(off.end(), query.begin(), query.end());
    return bytes == query || bytes == off;
}

inline bool isStatusWrite(const std::vector<std::uint8_t>& bytes, drivers::StatusLanguage language) {
    return asksStatus(bytes, language) || bytes == drivers::automaticStatus(true);
}

}  // namespace quill::testing_support
