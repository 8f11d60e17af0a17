#include "cups/backend_request.h"

#include <cctype>
#include <charconv>
#include <string_view>

#include <cups/cups.h>

namespace quill::cups_backend {

namespace {

constexpr std::size_t kAddressDigits = 12;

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

}  // namespace

std::variant<ListDevices, PrintJob, BadArguments> parseArguments(const std::vector<std::string>& args) {
    if (args.size() == 1) return ListDevices{};
    if (args.size() != 6 && args.size() != 7) return BadArguments{};
    PrintJob job;
    job.jobId = args[1];
    const std::string& copies = args[4];
    const auto [end, error] = std::from_chars(copies.data(), copies.data() + copies.size(), job.copies);
    if (error != std::errc{} || end != copies.data() + copies.size() || job.copies < 1) return BadArguments{};
    if (args.size() == 7) job.file = args[6];
    return job;
}

std::variant<printer::PrinterTarget, BadUri> targetFromDeviceUri(const std::string& uri) {
    char scheme[32];
    char user[256];
    char host[256];
    char resource[1024];
    int port = 0;
    // The query stays encoded, so that an escaped "&" stays in the name.
    const http_uri_status_t status = httpSeparateURI(HTTP_URI_CODING_MOST, uri.c_str(), scheme, sizeof scheme, user,
                                                     sizeof user, host, sizeof host, &port, resource, sizeof resource);
    if (status < HTTP_URI_STATUS_OK || std::string_view(scheme) != kScheme) {
        return BadUri{"not a quillpost:// URI"};
    }
    // The 12 digits are the colon-separated address without its colons.
    const std::string_view digits(host);
    std::string colons;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        if (i > 0) colons.push_back(':');
        colons.append(digits.substr(i, 2));
    }
    const auto address =
        digits.size() == kAddressDigits ? printer::parseBluetoothAddress(colons) : std::nullopt;
    if (!address || user[0] != '\0' || port != 0) {
        return BadUri{"the printer's Bluetooth address must follow quillpost:// as 12 hex digits"};
    }
    printer::PrinterTarget target;
    target.label = *address;
    target.address = *address;

    std::string_view rest(resource);
    if (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.empty()) return target;
    if (!rest.starts_with('?')) return BadUri{"the URI has a path; only ?name=<fragment> may follow the address"};
    rest.remove_prefix(1);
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

}  // namespace quill::cups_backend
