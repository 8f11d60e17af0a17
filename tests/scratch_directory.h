/*
 * Runs each test in a fresh temporary directory, then returns to the earlier one and deletes
 * whatever the test left.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace quill::testing_support {

// A scratch directory that is also the working directory, for relative paths.
class ScratchDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        std::string pattern = (std::filesystem::temp_directory_path() / "quill-scratch-XXXXXX").string();
        // mkdtemp overwrites the X's in place, so pattern holds the real name only after this
        // call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        // Step out first, so the process isn't left in a deleted directory.
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(dir_);
    }
    // Replaces an existing file; parent directories must already exist.
    static void write(const std::string& name, const std::string& contents) {
        std::ofstream(name, std::ios::binary) << contents;
    }

    std::filesystem::path previous_;
    std::filesystem::path dir_;
};

}  // namespace quill::testing_support
