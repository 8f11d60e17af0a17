#include "cli/payload.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/case_name.h"

namespace quill::cli {
namespace {

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// --- strict base64 ---------------------------------------------------------

struct Base64Case {
    const char* what;
    std::string text;
    std::optional<std::string> decoded;  // nullopt: the text is rejected
};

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

// --- files and the payload argument -----------------------------------------

// A scratch directory that is also the working directory, for relative paths.
class PayloadFiles : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        std::string pattern = (std::filesystem::temp_directory_path() / "quill-payload-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(dir_);
    }
    static void write(const std::string& name, const std::string& contents) {
        std::ofstream(name, std::ios::binary) << contents;
    }

    std::filesystem::path previous_;
    std::filesystem::path dir_;
};

TEST_F(PayloadFiles, ReadsEveryByteOfAFile) {
    std::string binary(200 * 1024 + 3, '\0');  // larger than one read
    for (std::size_t i = 0; i < binary.size(); ++i) {
        binary[i] = static_cast<char>(i * 7 % 256);
    }
    write("job.bin", binary);
    write("empty", "");

    auto full = readWholeFile((dir_ / "job.bin").string());
    ASSERT_TRUE(std::holds_alternative<Bytes>(full));
    EXPECT_EQ(std::get<Bytes>(full), bytesOf(binary));

    auto empty = readWholeFile("empty");
    ASSERT_TRUE(std::holds_alternative<Bytes>(empty));
    EXPECT_TRUE(std::get<Bytes>(empty).empty());
}

TEST_F(PayloadFiles, ReadsAPipeToItsEnd) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "\x1B@hello", 7), 7);
    ::close(fds[1]);
    auto got = readWholeFile("/dev/fd/" + std::to_string(fds[0]));
    ::close(fds[0]);
    ASSERT_TRUE(std::holds_alternative<Bytes>(got));
    EXPECT_EQ(std::get<Bytes>(got), bytesOf("\x1B@hello"));
}

// Standard input as a descriptor, with no /dev/stdin to open (a minimal
// system, a service's sandbox): read to its end, past the bound refused.
TEST_F(PayloadFiles, ReadsAnOpenDescriptorToItsEnd) {
    for (const std::size_t limit : {std::size_t{7}, std::size_t{6}}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_EQ(::write(fds[1], "\x1B@hello", 7), 7);
        ::close(fds[1]);
        auto got = readWholeDescriptor(fds[0], limit);
        ::close(fds[0]);
        if (limit == 7) {
            ASSERT_TRUE(std::holds_alternative<Bytes>(got));
            EXPECT_EQ(std::get<Bytes>(got), bytesOf("\x1B@hello"));
        } else {
            ASSERT_TRUE(std::holds_alternative<ReadFailure>(got));
            EXPECT_EQ(std::get<ReadFailure>(got).description, "File too large");
        }
    }
}

// A source that never ends (/dev/zero, a FIFO whose writer keeps going) or a
// file past the bound is refused once the bound is passed, not read to its
// end; a file of exactly the bound is read whole.
TEST_F(PayloadFiles, ReadStopsPastTheBound) {
    constexpr std::size_t limit = 100 * 1024;  // more than one read
    write("at-limit", std::string(limit, 'x'));
    write("past-limit", std::string(limit + 1, 'x'));
    // A pipe whose writer is still there: read up to the bound, no further.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string chunk(2000, 'p');
    ASSERT_EQ(::write(fds[1], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    const std::string pipePath = "/dev/fd/" + std::to_string(fds[0]);

    auto atLimit = readWholeFile("at-limit", limit);
    ASSERT_TRUE(std::holds_alternative<Bytes>(atLimit));
    EXPECT_EQ(std::get<Bytes>(atLimit).size(), limit);

    for (const std::string& path : {std::string("past-limit"), std::string("/dev/zero"), pipePath}) {
        auto got = readWholeFile(path, path == pipePath ? 1000 : limit);
        ASSERT_TRUE(std::holds_alternative<ReadFailure>(got)) << path;
        EXPECT_EQ(std::get<ReadFailure>(got).description, "File too large") << path;
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(PayloadFiles, ReadFailuresCarryTheSystemText) {
    std::filesystem::create_directory("folder");
    const struct {
        std::string path;
        std::string description;
    } cases[] = {
        {"missing.bin", "No such file or directory"},
        {"", "No such file or directory"},
        {"folder", "Is a directory"},
        {"missing-dir/job.bin", "No such file or directory"},
        {std::string("job\0.bin", 8), "Invalid argument"},
    };
    write("job", "must not be read through a truncated path");
    for (const auto& c : cases) {
        auto got = readWholeFile(c.path);
        ASSERT_TRUE(std::holds_alternative<ReadFailure>(got)) << c.path;
        EXPECT_EQ(std::get<ReadFailure>(got).description, c.description) << c.path;
    }
}

TEST_F(PayloadFiles, SourceOrderAndRejections) {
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
        ASSERT_TRUE(std::holds_alternative<Bytes>(got)) << c.source;
        EXPECT_EQ(std::get<Bytes>(got), bytesOf(c.bytes)) << c.source;
    }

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
