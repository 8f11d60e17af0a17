#pragma once

#include <string>

#include <gtest/gtest.h>

namespace quill::testing_support {

// Names a table's row after its `what`, with every character a test name
// cannot hold replaced by '_'.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* p = info.param.what; *p != '\0'; ++p) {
        const bool alnum = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9');
        name += alnum ? *p : '_';
    }
    return name;
}

}  // namespace quill::testing_support
