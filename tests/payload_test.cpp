/*
 * Tests how the command line's payload argument becomes bytes. The first half feeds a table of
 * texts to the base64 decoder, which gives either bytes or nothing. The second half goes through
 * loadPayload, which chooses between the probe keyword, a file named after an at sign, and base64
 * text, and answers with a variant of bytes or a rejection. It needs real files, so it runs in a
 * scratch directory filled at the start of the test.
 */
#include "cli/payload.h"

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/case_name.h"
#include "tests/scratch_directory.h"

namespace quill::cli {
namespace {

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// --- strict base64 ---------------------------------------------------------

struct Base64Case {
    const char* what;
    std::string text;
    std::optional<std::string> decoded;  // nullopt: the text is rejected
};

// GoogleTest calls this to name a row in its messages; the label is enough, as the assertions
// print the text themselves.
void PrintTo(const Base64Case& c, std::ostream* os) { *os << c.what; }

class DecodeBase64Strict : public ::testing::TestWithParam<Base64Case> {};

TEST_P(DecodeBase64Strict, Table) {
    const Base64Case& c = GetParam();
    const std::optional<Bytes> got = decodeBase64Strict(c.text);
    if (c.decoded) {
        ASSERT_TRUE(got.has_value()) << "rejected \"" << c.text << "\"";
        EXPECT_EQ(*got, bytesOf(*c.decoded));
    } else {
        EXPECT_FALSE(got.has_value()) << "accepted \"" << c.text << "\"";
    }
}

// Two rows need a second look. In "Zh==" the characters stand for 25 and 33, or 011001 100001: the
// first 8 bits are 'f' and the last 4, 0001, are dropped. "Zm 9vYmE" is 8 characters long with its
// blank, so a check of the length alone would let it through.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeBase64Strict,
    ::testing::Values(
        Base64Case{"empty text is zero bytes", "", ""},
        Base64Case{"one byte, two pads", "Zg==", "f"},
        Base64Case{"two bytes, one pad", "Zm8=", "fo"},
        Base64Case{"three bytes, no pad", "Zm9v", "foo"},
        Base64Case{"several groups", "Zm9vYmFy", "foobar"},
        Base64Case{"several groups ending padded", "Zm9vYg==", "foob"},
        Base64Case{"plus and slash, all bits set", "+/+/", "\xFB\xFF\xBF"},
        Base64Case{"zero bytes inside", "AAEA", std::string("\x00\x01\x00", 3)},
        Base64Case{"non-zero pad bits are ignored", "Zh==", "f"},
        Base64Case{"pads left off", "Zg", std::nullopt},
        Base64Case{"one pad left off", "Zg=", std::nullopt},
        Base64Case{"stray fifth character", "Zm9vY", std::nullopt},
        Base64Case{"trailing newline", "Zm9v\n", std::nullopt},
        Base64Case{"trailing CRLF", "Zm9v\r\n", std::nullopt},
        Base64Case{"leading blank", " Zm9", std::nullopt},
        Base64Case{"blank inside a whole group count", "Zm 9vYmE", std::nullopt},
        Base64Case{"line break between groups", "Zm9v\nYmFy", std::nullopt},
        Base64Case{"URL-safe minus", "-A==", std::nullopt},
        Base64Case{"URL-safe underscore", "_A==", std::nullopt},
        Base64Case{"at sign inside", "Zm@v", std::nullopt},
        Base64Case{"NUL inside", std::string("Zm\0v", 4), std::nullopt},
        Base64Case{"non-ASCII byte", "Zm9\xC3", std::nullopt},
        Base64Case{"padding in a middle group", "Zg==Zm9v", std::nullopt},
        Base64Case{"pad before a data character", "Zm=v", std::nullopt},
        Base64Case{"three pads", "Z===", std::nullopt},
        Base64Case{"only pads", "====", std::nullopt},
        Base64Case{"too many pads", "Zg===", std::nullopt},
        Base64Case{"probe keyword is not base64", "--probe", std::nullopt}),
    testing_support::caseName<Base64Case>);

// --- the payload argument ---------------------------------------------------

using PayloadFiles = testing_support::ScratchDirectory;

TEST_F(PayloadFiles, SourceOrderAndRejections) {
    // These names look like the keyword, like the usual sign for standard input, and like a second
    // file reference. Each must be opened as a plain file once it follows an at sign, while a bare
    // --probe gives zero bytes.
    write("--probe", "file named --probe");
    write("-", "file named -");
    write("name with blanks @2", "blanks and a second at sign");
    write("empty", "");

    struct Accepted {
        std::string source;
        std::string bytes;
    };
    const Accepted accepted[] = {
        {"--probe", ""},
        {"", ""},
        {"Zm9v", "foo"},
        {"@--probe", "file named --probe"},
        {"@-", "file named -"},
        {"@name with blanks @2", "blanks and a second at sign"},
        {"@empty", ""},
        {"@" + (dir_ / "-").string(), "file named -"},
    };
    for (const auto& c : accepted) {
        auto got = loadPayload(c.source);
        // std::get throws when the variant holds the other type, so a rejection has to stop the
        // test here, with the source in the message.
        ASSERT_TRUE(std::holds_alternative<Bytes>(got)) << c.source;
        EXPECT_EQ(std::get<Bytes>(got), bytesOf(c.bytes)) << c.source;
    }

    // Status 65 goes with text that is not base64, 66 with a file that cannot be opened. "Zm9v@"
    // shows that an at sign counts at the start alone, and "@~" that a tilde is taken literally.
    const struct {
        std::string source;
        int status;
    } rejected[] = {
        {"--Probe", 65},
        {"-probe", 65},
        {"--probe ", 65},
        {"--help", 65},
        {"Zm9v@", 65},
        {"Zg", 65},
        {"@", 66},
        {"@missing.bin", 66},
        {"@~", 66},
    };
    const std::string invalid = "Invalid base64 payload.\n";
    // The ending is the system's text for ENOENT, so the three rows with status 66 must all fail
    // for that reason, the empty name after "@" included.
    const std::string unreadable = "Could not read payload file: No such file or directory\n";
    for (const auto& c : rejected) {
        auto got = loadPayload(c.source);
        ASSERT_TRUE(std::holds_alternative<PayloadRejection>(got)) << c.source;
        const auto& rejection = std::get<PayloadRejection>(got);
        EXPECT_EQ(rejection.status, c.status) << c.source;
        EXPECT_EQ(rejection.line, c.status == 65 ? invalid : unreadable) << c.source;
    }
}

}  // namespace
}  // namespace quill::cli
