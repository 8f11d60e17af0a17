/*
 * Turns the payload argument into bytes, or into an exit status with a line ready to print.
 * loadPayload picks the source by the argument's form and tries inline base64 last.
 * decodeBase64Strict checks that text against a table built at compile time and gives up at the
 * first bad character, so no partial result gets out.
 */
#include "cli/payload.h"

#include <array>

#include "printer/display_text.h"

namespace quill::cli {

namespace {

constexpr std::int8_t kNotInAlphabet = -1;

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
    std::array<std::int8_t, 256> table{};
    // Zero is the value of "A", so unlisted bytes need a marker of their own or they would decode
    // as "A".
    table.fill(kNotInAlphabet);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

constexpr std::array<std::int8_t, 256> kDecodeTable = makeDecodeTable();

}  // namespace

std::optional<Bytes> decodeBase64Strict(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t group = 0; group < text.size(); group += 4) {
        const bool last = group + 4 == text.size();
        // Padding may only end the last group, and at most two characters of it.
        std::size_t padding = 0;
        // An "=" not counted here, such as a third one or one in an earlier group, fails the table
        // lookup below.
        if (last) {
            while (padding < 2 && text[group + 3 - padding] == '=') {
                ++padding;
            }
        }
        std::uint32_t bits = 0;
        for (std::size_t i = 0; i < 4 - padding; ++i) {
            const std::int8_t value = kDecodeTable[static_cast<unsigned char>(text[group + i])];
            if (value == kNotInAlphabet) {
                return std::nullopt;
            }
            bits = (bits << 6) | static_cast<std::uint32_t>(value);
        }
        // Fills a short group up to 24 bits, so the first byte sits at bit 16 whatever the
        // padding: "TQ==" gives 1232, shifted by 12, and its one byte is 77.
        bits <<= 6 * padding;
        out.push_back(static_cast<std::uint8_t>(bits >> 16));
        if (padding < 2) {
            out.push_back(static_cast<std::uint8_t>(bits >> 8));
        }
        if (padding < 1) {
            out.push_back(static_cast<std::uint8_t>(bits));
        }
    }
    return out;
}

std::variant<Bytes, PayloadRejection> loadPayload(const std::string& source) {
    if (source == kProbeKeyword) {
        return Bytes{};
    }
    // front() is undefined on an empty string, hence the check; an empty argument goes on to the
    // decoder and yields no bytes.
    if (!source.empty() && source.front() == '@') {
        auto read = delivery::readWholeFile(source.substr(1));
        if (auto* failed = std::get_if<delivery::ReadFailure>(&read)) {
            return PayloadRejection{
                kStatusNoInput,
                "Could not read payload file: " + printer::sanitizeLine(failed->description) + "\n"};
        }
        return std::get<Bytes>(std::move(read));
    }
    if (auto decoded = decodeBase64Strict(source)) {
        return std::move(*decoded);
    }
    return PayloadRejection{kStatusDataError, "Invalid base64 payload.\n"};
}

}  // namespace quill::cli
