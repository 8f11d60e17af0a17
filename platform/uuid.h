#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quill::platform {

// A Bluetooth LE UUID (16, 32 or 128 bits), stored as its full 128-bit value on
// the Bluetooth base UUID 00000000-0000-1000-8000-00805F9B34FB.
//
// String form: upper case; 4 hex digits for a 16-bit UUID, 8 for a 32-bit one,
// the hyphenated 36-character form otherwise. A 128-bit UUID on the base prints
// in its short form, so equal UUIDs always print alike.
class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // Accepts "180A", "0000180A", and the 36-character hyphenated form, in
    // either letter case. Anything else is absent.
    static std::optional<Uuid> fromString(std::string_view text);
    static Uuid fromShort(std::uint32_t value);
    explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

    std::string toString() const;
    const Bytes& bytes() const { return bytes_; }

    friend bool operator==(const Uuid&, const Uuid&) = default;

private:
    Bytes bytes_{};
};

}  // namespace quill::platform
