#pragma once

// Matching a device name against the fragment the user typed.

#include <string>
#include <string_view>

namespace quill::printer {

// The locale whose character rules the C library would use (LC_CTYPE): the
// first non-empty of LC_ALL, LC_CTYPE and LANG, "C" when none is set.
std::string localeFromEnvironment();

// Whether `needle` occurs in `haystack`, ignoring case (full case folding,
// with the Turkic dotted and dotless I in tr and az locales) and treating
// canonically equivalent sequences as equal. A match starts and ends on
// grapheme-cluster boundaries of the haystack, so "e" is not found in "é".
// The empty needle is contained nowhere, not even in an empty haystack.
// Invalid UTF-8 in either string is read as U+FFFD.
bool nameContains(std::string_view haystack, std::string_view needle, std::string_view locale);

}  // namespace quill::printer
