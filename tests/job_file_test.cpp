// A job's bytes read whole from a file or a descriptor, within the bound:
// files, pipes, sources that never end, and the system's text for failures.

#include "delivery/job_file.h"

#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/scratch_directory.h"

namespace quill::delivery {
namespace {

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

using JobFiles = testing_support::ScratchDirectory;

TEST_F(JobFiles, ReadsEveryByteOfAFile) {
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

TEST_F(JobFiles, ReadsAPipeToItsEnd) {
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
TEST_F(JobFiles, ReadsAnOpenDescriptorToItsEnd) {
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
TEST_F(JobFiles, ReadStopsPastTheBound) {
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

TEST_F(JobFiles, ReadFailuresCarryTheSystemText) {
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

}  // namespace
}  // namespace quill::delivery
