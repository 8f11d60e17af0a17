/*
 * Decodes a message from UTF-8 to UTF-16, copies it code point by code point with the
 * line-breaking ones swapped out, and encodes the copy back to UTF-8.
 */
#include "printer/display_text.h"

#include <cstdint>

#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

namespace quill::printer {

namespace {

bool breaksLine(UChar32 c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::string sanitizeLine(std::string_view message) {
    // fromUTF8 already turns every ill-formed sequence into U+FFFD.
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(message.data(), static_cast<std::int32_t>(message.size())));
    icu::UnicodeString clean;
    // The index counts UTF-16 units, so moveIndex32 steps by 2 over a surrogate pair such as
    // U+1F600; a plain i++ would visit its trail half as well.
    for (std::int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        const UChar32 c = text.char32At(i);
        // One for one, never dropped or merged: "a\r\nb" keeps four code points, though each
        // one-byte control grows to three bytes in UTF-8.
        clean.append(breaksLine(c) ? static_cast<UChar32>(0xFFFD) : c);
    }
    std::string out;
    clean.toUTF8String(out);
    return out;
}

}  // namespace quill::printer
