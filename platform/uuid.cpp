/*
 * Converts UUIDs between text and sixteen bytes held in the order they are written, most
 * significant first. Short forms pass through fromShort(), which lays the value over the first
 * four bytes of kBase; toString() recognises them again by comparing the other twelve.
 */
#include "platform/uuid.h"

#include <algorithm>
#include <cstdio>

namespace quill::platform {
namespace {

constexpr Uuid::Bytes kBase = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                               0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

std::optional<std::uint8_t> hexDigit(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

// Parses an even number of hex digits into bytes; false on any other character.
bool parseHex(std::string_view text, std::uint8_t* out) {
    // Callers pass 2, 4 or 8 characters, and out needs room for half as many bytes.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        auto high = hexDigit(text[i]);
        auto low = hexDigit(text[i + 1]);
        if (!high || !low) return false;
        // "7F" gives 7 << 4 | 15, which is 127.
        out[i / 2] = static_cast<std::uint8_t>(*high << 4 | *low);
    }
    return true;
}

}  // namespace

Uuid Uuid::fromShort(std::uint32_t value) {
    Bytes bytes = kBase;
    // 0x180A fills these four bytes with 00 00 18 0A.
    bytes[0] = static_cast<std::uint8_t>(value >> 24);
    bytes[1] = static_cast<std::uint8_t>(value >> 16);
    bytes[2] = static_cast<std::uint8_t>(value >> 8);
    bytes[3] = static_cast<std::uint8_t>(value);
    return Uuid(bytes);
}

std::optional<Uuid> Uuid::fromString(std::string_view text) {
    if (text.size() == 4 || text.size() == 8) {
        std::uint8_t raw[4] = {};
        if (!parseHex(text, raw)) return std::nullopt;
        std::uint32_t value = 0;
        // Only the bytes parsed are shifted in, so "180A" gives 0x18 << 8 | 0x0A = 0x180A.
        for (std::size_t i = 0; i < text.size() / 2; ++i) value = value << 8 | raw[i];
        return fromShort(value);
    }
    if (text.size() != 36) return std::nullopt;
    Bytes bytes{};
    std::size_t byte = 0;
    // The step varies, one for a hyphen and two for a digit pair. The 36 characters less 4 hyphens
    // leave 32 digits, which fill the 16 bytes exactly.
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        if (!parseHex(text.substr(i, 2), &bytes[byte])) return std::nullopt;
        ++byte;
        i += 2;
    }
    return Uuid(bytes);
}

std::string Uuid::toString() const {
    bool onBase = std::equal(bytes_.begin() + 4, bytes_.end(), kBase.begin() + 4);
    // Room for 36 characters and the terminating null.
    char out[37];
    if (onBase) {
        // A value below 0x10000 takes the four-digit form, so "0000180A" is printed as "180A".
        if (bytes_[0] == 0 && bytes_[1] == 0) {
            std::snprintf(out, sizeof out, "%02X%02X", bytes_[2], bytes_[3]);
        } else {
            std::snprintf(out, sizeof out, "%02X%02X%02X%02X", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
        }
        return out;
    }
    std::snprintf(out, sizeof out,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  bytes_[0], bytes_[1], bytes_[2], bytes_[3], bytes_[4], bytes_[5], bytes_[6], bytes_[7],
                  bytes_[8], bytes_[9], bytes_[10], bytes_[11], bytes_[12], bytes_[13], bytes_[14],
                  bytes_[15]);
    return out;
}

}  // namespace quill::platform
