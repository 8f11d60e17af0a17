#pragma once

// What a person reads about a delivery's events: the same text on a CUPS
// queue and on a printer application's job. A delivered or failed job's
// text is its event's own (Delivered::line, Failed::reason).

#include <string>

#include "delivery/delivery_events.h"

namespace quill::delivery {

std::string messageFor(const Connecting& event);
std::string messageFor(const Waiting& event);
std::string messageFor(const FirstByteOut& event);
std::string messageFor(const Stopped& event);
// What keeps the printer from printing, or warns of it; empty when nothing.
std::string messageFor(const PrinterStatus& status);

// Failed::reason for a job cut short `cuts` times in a row; `last` is the
// printer object's line for the last cut.
std::string cutTooOftenReason(int cuts, const std::string& last);

}  // namespace quill::delivery
