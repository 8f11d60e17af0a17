#pragma once

// Turning the payload argument into the bytes to send.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "delivery/job_file.h"

namespace quill::cli {

using delivery::Bytes;

// Standard base64 with no leniency: the "+/" alphabet, whole four-character
// groups with their "=" padding, nothing else (no blanks, no line breaks).
// The empty text decodes to no bytes. Pad bits left non-zero by an encoder
// are ignored. nullopt when the text is not valid.
std::optional<Bytes> decodeBase64Strict(std::string_view text);

// A payload argument the front end rejects: the exit status and the line
// (newline included) for standard error.
struct PayloadRejection {
    int status;
    std::string line;
};

inline constexpr int kStatusDataError = 65;   // EX_DATAERR
inline constexpr int kStatusNoInput = 66;     // EX_NOINPUT
inline constexpr std::string_view kProbeKeyword = "--probe";

// The payload for the argument: none for "--probe", the contents of the file
// named after a leading "@", the base64 decoding of anything else.
std::variant<Bytes, PayloadRejection> loadPayload(const std::string& source);

}  // namespace quill::cli
