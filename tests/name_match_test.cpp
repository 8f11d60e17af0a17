/*
 * Checks a search for a fragment in a name that works on Unicode text: case is folded, canonically
 * equivalent spellings are equal, and a match must begin and end on grapheme cluster boundaries.
 * The locale given with each row matters for the letter I, which folds differently in Turkish and
 * Azerbaijani. A separate test checks which environment variable supplies the locale; it changes
 * the environment of the whole process and puts it back at the end, so nothing else may read or
 * change those variables meanwhile.
 */
#include "printer/name_match.h"

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/case_name.h"

namespace quill::printer {
namespace {

struct Case {
    // Names the row in failure output.
    const char* what;
    const char* haystack;
    const char* needle;
    const char* locale;
    bool contained;
};

// GoogleTest finds this by the type of its argument and prints the row's name instead of its raw
// bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class NameContains : public ::testing::TestWithParam<Case> {};

TEST_P(NameContains, Table) {
    const Case& c = GetParam();
    EXPECT_EQ(nameContains(c.haystack, c.needle, c.locale), c.contained)
        << "needle \"" << c.needle << "\" in \"" << c.haystack << "\" (" << c.locale << ")";
}

// Some literals are split, as in "\x9F" "e 5", because a hex escape runs on over every hex digit
// that follows and would swallow the e. In the flag row the name holds the regional letters D E F
// R, which pair up as DE and FR; the needle E F is there as code points but straddles both
// clusters, so it is not found. In the same way "STRAS" ends halfway through the ss of a folded
// sharp s.
INSTANTIATE_TEST_SUITE_P(
    Cases, NameContains,
    ::testing::Values(
        // Plain fragments, case ignored; one direction only.
        Case{"fragment in a longer name, case ignored", "KITCHEN-PRN 01", "kitchen", "en_US.UTF-8", true},
        Case{"fragment at the start", "Kitchenette", "kitchen", "C", true},
        Case{"fragment at the end", "Back Office", "OFFICE", "C", true},
        Case{"whole name", "Office", "office", "C", true},
        Case{"longer needle is not contained", "Kit", "kitchen", "C", false},
        Case{"unrelated name", "Office", "kitchen", "C", false},
        Case{"blanks count", "KITCHEN-PRN 01", "prn  01", "C", false},
        // The empty needle is contained nowhere.
        Case{"empty needle in a name", "Office", "", "C", false},
        Case{"empty needle in an empty name", "", "", "C", false},
        Case{"needle in an empty name", "", "kitchen", "C", false},
        // Canonical equivalence.
        Case{"precomposed needle, decomposed name", "Caf\x65\xCC\x81 Printer", "caf\xC3\xA9", "C", true},
        Case{"decomposed needle, precomposed name", "CAF\xC3\x89", "cafe\xCC\x81", "C", true},
        Case{"marks in either canonical order", "x\xE1\xBA\xA1\xCC\x81x", "a\xCC\x81\xCC\xA3", "C", true},
        // A match never splits a grapheme cluster of the name.
        Case{"base letter is not found inside an accented one", "caf\xC3\xA9", "cafe", "C", false},
        Case{"base letter inside a decomposed accented one", "cafe\xCC\x81", "cafe", "C", false},
        Case{"accent alone is not found", "caf\xC3\xA9", "\xCC\x81", "C", false},
        Case{"one person of a ZWJ family is not found",
             "Printer \xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", "\xF0\x9F\x91\xA8",
             "C", false},
        Case{"whole ZWJ family is found",
             "Printer \xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 1",
             "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", "C", true},
        Case{"flag is one cluster", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7",
             "\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB", "C", false},
        // Full case folding.
        Case{"sharp s folds to ss", "stra\xC3\x9F" "e 5", "STRASSE", "de_DE.UTF-8", true},
        Case{"half of a folded sharp s is not a match", "stra\xC3\x9F" "e", "STRAS", "C", false},
        Case{"Greek final sigma", "\xCE\xA3\xCE\x99\xCE\xA3\xCE\xA5\xCE\xA6\xCE\x9F\xCE\xA3",
             "\xCF\x83\xCE\xB9\xCF\x83\xCF\x85\xCF\x86\xCE\xBF\xCF\x82", "el_GR.UTF-8", true},
        Case{"ligature folds to its letters", "\xEF\xAC\x81le", "FILE", "C", true},
        // Turkic dotted and dotless I.
        Case{"tr: dotless i matches I", "D\xC4\xB1\xC5\x9F", "DI\xC5\x9E", "tr_TR.UTF-8", true},
        Case{"tr: I does not match i", "Diş", "DIŞ", "tr_TR.UTF-8", false},
        Case{"tr: dotted capital I matches i", "\xC4\xB0zmir", "izmir", "tr_TR.UTF-8", true},
        Case{"tr: decomposed dotted capital I matches i", "I\xCC\x87zmir", "izmir", "tr_TR", true},
        Case{"az: same rules as tr", "\xC4\xB0" "ki", "iki", "az_AZ.UTF-8", true},
        Case{"en: I matches i", "Diş", "DIŞ", "en_US.UTF-8", true},
        Case{"en: dotless i does not match I", "D\xC4\xB1\xC5\x9F", "DI\xC5\x9E", "en_US.UTF-8", false},
        Case{"en: i is not found inside dotted capital I", "\xC4\xB0zmir", "izmir", "en_US.UTF-8", false},
        Case{"en: dotted capital I matches i with dot above", "\xC4\xB0zmir", "i\xCC\x87zmir", "C", true},
        Case{"trk is not Turkish", "D\xC4\xB1\xC5\x9F", "DI\xC5\x9E", "trk", false},
        // Invalid UTF-8 reads as U+FFFD rather than failing.
        Case{"invalid bytes do not stop a match", "Printer\xFF 2", "printer", "C", true}),
    testing_support::caseName<Case>);

// The C library takes LC_CTYPE from the first non-empty of these.
TEST(LocaleFromEnvironment, FollowsTheCLibraryOrder) {
    // An empty optional means the variable was not set, which differs from set to an empty string
    // and has to be restored differently.
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    };
    Saved saved[] = {{"LC_ALL", {}}, {"LC_CTYPE", {}}, {"LANG", {}}};
    for (Saved& s : saved) {
        if (const char* v = std::getenv(s.name)) {
            // Copied into a string, because the pointer from getenv may no longer be valid once
            // setenv changes the variable.
            s.value = v;
        }
    }
    // Sets all three each time, so that no value from the caller's environment leaks into a step.
    // An empty string leaves the variable present but without a value, which must be passed over
    // like a missing one.
    const auto set = [](const char* all, const char* ctype, const char* lang) {
        ::setenv("LC_ALL", all, 1);
        ::setenv("LC_CTYPE", ctype, 1);
        ::setenv("LANG", lang, 1);
    };

    set("tr_TR.UTF-8", "de_DE.UTF-8", "en_US.UTF-8");
    // All three have a value, so this shows that LC_ALL goes before LC_CTYPE and LANG.
    EXPECT_EQ(localeFromEnvironment(), "tr_TR.UTF-8");
    set("", "de_DE.UTF-8", "en_US.UTF-8");
    EXPECT_EQ(localeFromEnvironment(), "de_DE.UTF-8");
    set("", "", "az_AZ");
    // The value comes back as it was written; no character set is added to it.
    EXPECT_EQ(localeFromEnvironment(), "az_AZ");
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_CTYPE");
    ::unsetenv("LANG");
    // With none of the three set, the result is the C locale's name and not an empty string.
    EXPECT_EQ(localeFromEnvironment(), "C");

    // The checks above are EXPECT and not ASSERT, so a failure does not return early and this loop
    // still runs. An ASSERT there would leave the changed locale to the tests that follow in the
    // same process.
    for (const Saved& s : saved) {
        if (s.value) {
            ::setenv(s.name, s.value->c_str(), 1);
        } else {
            ::unsetenv(s.name);
        }
    }
}

}  // namespace
}  // namespace quill::printer
