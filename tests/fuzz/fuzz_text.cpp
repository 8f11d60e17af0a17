// Names from the radio and texts from the stack on arbitrary bytes: the name
// match never fails on itself, and the sanitised line is always one line of
// valid UTF-8 that keeps clean text as it was.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>
#include <unicode/utf8.h>

#include "printer/display_text.h"
#include "printer/name_match.h"

namespace {

// Every scalar of valid UTF-8 text, or nothing when the text is not valid.
template <typename Visit>
bool forEachScalar(const std::string& text, Visit visit) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
        visit(c);
    }
    return true;
}

bool breaksLine(UChar32 c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

bool isCleanLine(const std::string& text) {
    bool clean = true;
    return forEachScalar(text, [&](UChar32 c) { clean = clean && !breaksLine(c); }) && clean;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const char* locales[] = {"C", "en_US.UTF-8", "tr_TR.UTF-8", "az", "de_DE@euro", "lt"};
    const std::string locale = input.PickValueInArray(locales);
    const std::string needle = input.ConsumeRandomLengthString(size);
    const std::string haystack = input.ConsumeRemainingBytesAsString();

    const std::string line = quill::printer::sanitizeLine(haystack);
    if (!isCleanLine(line)) std::abort();
    if (isCleanLine(haystack) && line != haystack) std::abort();

    quill::printer::nameContains(haystack, needle, locale);
    // A printer's whole name, typed as it is, must find it.
    if (!haystack.empty() && !quill::printer::nameContains(haystack, haystack, locale)) std::abort();
    return 0;
}
