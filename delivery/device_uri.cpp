#include "delivery/device_uri.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

namespace quill::delivery {

namespace {

constexpr std::size_t kAddressDigits = 12;
constexpr const char* kNotOurs = "not a quillpost:// URI";
constexpr const char* kNoAddress = "the printer's Bluetooth address must follow quillpost:// as 12 hex digits";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
    return -1;
}

// A query value's %XX escapes decoded; nullopt for a broken escape or an
// escaped NUL.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

// A URI is printable ASCII: blanks, control characters (NUL among them)
// and other bytes come escaped or not at all.
bool printableAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte < 0x7F;
    });
}

// The 12 digits are the colon-separated address without its colons.
std::optional<std::string> addressOf(std::string_view digits) {
    if (digits.size() != kAddressDigits) return std::nullopt;
    std::string colons;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        if (i > 0) colons.push_back(':');
        colons.append(digits.substr(i, 2));
    }
    return printer::parseBluetoothAddress(colons);
}

}  // namespace

std::variant<printer::PrinterTarget, BadUri> targetFromDeviceUri(const std::string& uri) {
    std::string_view rest(uri);
    const auto colon = rest.find(':');
    if (!printableAscii(rest) || colon == std::string_view::npos || rest.substr(0, colon) != kScheme) {
        return BadUri{kNotOurs};
    }
    rest.remove_prefix(colon + 1);
    // What "//" opens, up to the path or the query, is the address alone:
    // no user, no port.
    std::string_view authority;
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto end = std::min(rest.find_first_of("/?"), rest.size());
        authority = rest.substr(0, end);
        rest.remove_prefix(end);
    }
    const auto address = addressOf(authority);
    if (!address) return BadUri{kNoAddress};
    printer::PrinterTarget target;
    target.label = *address;
    target.address = *address;

    if (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.empty()) return target;
    if (!rest.starts_with('?')) return BadUri{"the URI has a path; only ?name=<fragment> may follow the address"};
    rest.remove_prefix(1);
    // The query is split before it is decoded, so that an escaped "&" stays
    // in the name.
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view field = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (!field.starts_with("name=")) return BadUri{"unknown URI option; only name=<fragment> is known"};
        auto name = percentDecoded(field.substr(5));
        if (!name || name->empty()) return BadUri{"name= needs a fragment of the printer's name"};
        target.nameFragment = std::move(*name);
    }
    return target;
}

std::string deviceUriFor(const std::string& address) {
    std::string uri = std::string(kScheme) + "://";
    for (char c : address) {
        if (c != ':') uri.push_back(c);
    }
    return uri;
}

}  // namespace quill::delivery
