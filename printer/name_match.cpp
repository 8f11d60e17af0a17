#include "printer/name_match.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace quill::printer {

std::string localeFromEnvironment() {
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') {
            return value;
        }
    }
    return "C";
}

namespace {

// tr and az fold I to dotless ı and İ to i; every other language folds I to i.
bool isTurkic(std::string_view locale) {
    std::string language(locale.substr(0, locale.find_first_of("_-.@")));
    for (char& c : language) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return language == "tr" || language == "az";
}

// The comparison form of text already in NFD: case folded, then decomposed
// again because folding can produce characters that are not in NFD.
bool comparisonKey(const icu::Normalizer2& nfd, const icu::UnicodeString& decomposed, bool turkic,
                   icu::UnicodeString& key) {
    icu::UnicodeString folded(decomposed);
    if (turkic) {
        // Folding alone maps the decomposed İ (I + U+0307) to ı + U+0307;
        // Turkish lower-casing first turns that pair into a plain i.
        folded.toLower(icu::Locale("tr"));
        folded.foldCase(U_FOLD_CASE_EXCLUDE_SPECIAL_I);
    } else {
        folded.foldCase(U_FOLD_CASE_DEFAULT);
    }
    UErrorCode status = U_ZERO_ERROR;
    key = nfd.normalize(folded, status);
    return U_SUCCESS(status) != 0;
}

}  // namespace

bool nameContains(std::string_view haystack, std::string_view needle, std::string_view locale) {
    if (needle.empty()) {
        return false;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) {
        return false;
    }
    const bool turkic = isTurkic(locale);

    auto decompose = [&](std::string_view text) {
        return nfd->normalize(
            icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))),
            status);
    };
    icu::UnicodeString needleKey;
    const icu::UnicodeString decomposedNeedle = decompose(needle);
    if (U_FAILURE(status) || !comparisonKey(*nfd, decomposedNeedle, turkic, needleKey) || needleKey.isEmpty()) {
        return false;
    }

    // Build the haystack's comparison form one grapheme cluster at a time and
    // remember where each cluster ends in it; a match must start and end there.
    const icu::UnicodeString decomposedHaystack = decompose(haystack);
    std::unique_ptr<icu::BreakIterator> clusters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || clusters == nullptr) {
        return false;
    }
    clusters->setText(decomposedHaystack);
    icu::UnicodeString haystackKey;
    std::vector<std::int32_t> boundaries{0};
    for (std::int32_t start = clusters->first(), end = clusters->next(); end != icu::BreakIterator::DONE;
         start = end, end = clusters->next()) {
        icu::UnicodeString clusterKey;
        if (!comparisonKey(*nfd, decomposedHaystack.tempSubStringBetween(start, end), turkic, clusterKey)) {
            return false;
        }
        haystackKey += clusterKey;
        boundaries.push_back(haystackKey.length());
    }

    const auto onBoundary = [&](std::int32_t index) {
        return std::binary_search(boundaries.begin(), boundaries.end(), index);
    };
    for (std::int32_t at = haystackKey.indexOf(needleKey); at >= 0; at = haystackKey.indexOf(needleKey, at + 1)) {
        if (onBoundary(at) && onBoundary(at + needleKey.length())) {
            return true;
        }
    }
    return false;
}

}  // namespace quill::printer
