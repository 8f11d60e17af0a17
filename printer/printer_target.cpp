/*
 * Strict parsers that refuse the whole text rather than accept a valid prefix; targetFromArgument
 * takes a refused address as a name, not as an error.
 */
#include "printer/printer_target.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <system_error>

namespace quill::printer {

std::optional<std::string> parseBluetoothAddress(std::string_view text) {
    constexpr std::size_t kLength = 17;  // six octets, five colons
    if (text.size() != kLength) return std::nullopt;
    std::string upper;
    upper.reserve(kLength);
    for (std::size_t i = 0; i < kLength; ++i) {
        // isxdigit and toupper are undefined for negative values, which a plain char can hold for
        // non-ASCII bytes.
        const auto c = static_cast<unsigned char>(text[i]);
        // Indices 2, 5, 8, 11 and 14 must be colons.
        if (i % 3 == 2) {
            if (c != ':') return std::nullopt;
        } else if (!std::isxdigit(c)) {
            return std::nullopt;
        }
        upper.push_back(static_cast<char>(std::toupper(c)));
    }
    return upper;
}

PrinterTarget targetFromArgument(const std::string& argument) {
    if (auto address = parseBluetoothAddress(argument)) return {argument, std::move(address), ""};
    // An address with a digit missing also ends up here, as a name.
    return {argument, std::nullopt, argument};
}

std::optional<double> parseBytesPerSecond(std::string_view text) {
    constexpr std::uint64_t kSlowest = 100, kFastest = 10'000'000;
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // For "500x" from_chars stops at the x, short of end; a number beyond 64 bits sets error.
    if (text.empty() || error != std::errc() || stop != end || value < kSlowest || value > kFastest) return std::nullopt;
    return static_cast<double>(value);
}

}  // namespace quill::printer
