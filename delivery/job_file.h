#pragma once

// A job's bytes read whole from a file or an open descriptor, within the
// bound every front end sets on a job.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace quill::delivery {

using Bytes = std::vector<std::uint8_t>;

// No link moves more than a few MB in a run's 15 s; the bound only stops
// an endless source (/dev/zero, a FIFO whose writer never stops) from
// filling memory before the deadline even starts.
inline constexpr std::size_t kMaxJobBytes = std::size_t{64} << 20;

// Why a file could not be read: the system's text for the error.
struct ReadFailure {
    std::string description;
};

// Every byte of the file at `path`, used as given; "File too large" past
// `limit` bytes.
std::variant<Bytes, ReadFailure> readWholeFile(const std::string& path, std::size_t limit = kMaxJobBytes);
// The same for an open descriptor (standard input, say), read from where it
// stands; it stays open.
std::variant<Bytes, ReadFailure> readWholeDescriptor(int fd, std::size_t limit = kMaxJobBytes);

}  // namespace quill::delivery
