#pragma once

// Turning the payload argument into the bytes to send.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quill::cli {

using Bytes = std::vector<std::uint8_t>;

// Standard base64 with no leniency: the "+/" alphabet, whole four-character
// groups with their "=" padding, nothing else (no blanks, no line breaks).
// The empty text decodes to no bytes. Pad bits left non-zero by an encoder
// are ignored. nullopt when the text is not valid.
std::optional<Bytes> decodeBase64Strict(std::string_view text);

// Why a file could not be read: the system's text for the error.
struct ReadFailure {
    std::string description;
};

// No link moves more than a few MB in a run's 15 s; the bound only stops
// an endless source (/dev/zero, a FIFO whose writer never stops) from
// filling memory before the deadline even starts.
inline constexpr std::size_t kMaxPayloadFileBytes = std::size_t{64} << 20;

// Every byte of the file at `path`, used as given; "File too large" past
// `limit` bytes.
std::variant<Bytes, ReadFailure> readWholeFile(const std::string& path, std::size_t limit = kMaxPayloadFileBytes);
// The same for an open descriptor (standard input, say), read from where it
// stands; it stays open.
std::variant<Bytes, ReadFailure> readWholeDescriptor(int fd, std::size_t limit = kMaxPayloadFileBytes);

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
