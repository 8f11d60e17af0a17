#pragma once

// Text that goes into the tool's one output line.

#include <string>
#include <string_view>

namespace quill::printer {

// Replaces C0 and C1 controls, DEL, the Unicode line and paragraph
// separators and any invalid UTF-8 with U+FFFD, so that a message that
// carries names from the radio or texts from the stack stays one line.
// The caller appends the line's own newline afterwards.
std::string sanitizeLine(std::string_view message);

}  // namespace quill::printer
