// The printer application's Authorization header, as any network client
// sends it: what it accepts has a user fit for the log and comes back the
// same when encoded again; any user:password fit for it is accepted whole.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "printer_app/pam_auth.h"

namespace {

std::string basicHeader(const std::string& userColonPassword) {
    std::string encoded(userColonPassword.size() * 2 + 8, '\0');
    httpEncode64_2(encoded.data(), static_cast<int>(encoded.size()), userColonPassword.data(),
                   static_cast<int>(userColonPassword.size()));
    return "Basic " + std::string(encoded.c_str());
}

bool fitForLog(const std::string& user) {
    if (user.empty()) return false;
    for (const char c : user) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == ':') return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using quill::printer_app::parseBasicAuthorization;
    const std::string input(reinterpret_cast<const char*>(data), size);

    if (const auto got = parseBasicAuthorization(input)) {
        if (!fitForLog(got->user) || got->password.find('\0') != std::string::npos) std::abort();
        const auto again = parseBasicAuthorization(basicHeader(got->user + ":" + got->password));
        if (!again || again->user != got->user || again->password != got->password) std::abort();
    }

    // The input as user:password itself, if it fits within the header's bound.
    const auto colon = input.find(':');
    const std::string header = basicHeader(input);
    const auto parsed = parseBasicAuthorization(header);
    const bool fits = colon != std::string::npos && fitForLog(input.substr(0, colon)) &&
                      input.find('\0') == std::string::npos && header.size() - 6 <= 4096;
    if (parsed.has_value() != fits) std::abort();
    if (parsed && (parsed->user != input.substr(0, colon) || parsed->password != input.substr(colon + 1))) std::abort();
    return 0;
}
