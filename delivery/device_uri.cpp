#include "delivery/device_uri.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

#include <cups/http.h>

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
    // libcups reads the URI as a C string: a NUL would cut it short, so
    // anything but printable ASCII is refused first.
    if (!printableAscii(uri)) return BadUri{kNotOurs};
    char scheme[32];
    char user[256];
    char host[256];
    char resource[1024];
    int port = 0;
    // The query stays encoded, so that an escaped "&" stays in the name.
    const http_uri_status_t status = httpSeparateURI(HTTP_URI_CODING_MOST, uri.c_str(), scheme, sizeof scheme, user,
                                                     sizeof user, host, sizeof host, &port, resource, sizeof resource);
    if (status < HTTP_URI_STATUS_OK || std::string_view(scheme) != kScheme) return BadUri{kNotOurs};
    // The authority is the address alone: no user (not even an empty one,
    // which libcups does not report), no port.
    const std::string_view text(uri);
    const std::string_view authorityText = text.substr(0, text.find_first_of("/?", sizeof "quillpost://" - 1));
    if (user[0] != '\0' || port != 0 || authorityText.find('@') != std::string_view::npos) return BadUri{kNoAddress};
    std::string_view rest(resource);
    const std::string_view authority(host);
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
        if (field.starts_with("rate=")) {
            target.bytesPerSecond = printer::parseBytesPerSecond(field.substr(5));
            if (!target.bytesPerSecond) return BadUri{"rate= needs a whole number of bytes per second, from 100 to 10000000"};
            continue;
        }
        if (field == "status=off") {
            target.asksStatus = false;
            continue;
        }
        if (!field.starts_with("name="))
            return BadUri{"unknown URI option; only name=<fragment>, rate=<bytes per second> and status=off are known"};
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
