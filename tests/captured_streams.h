#pragma once

// The standard streams of a run, captured, and the contract's rule for them.

#include <string>
#include <string_view>

#include "platform/loop.h"
#include "printer/display_text.h"

namespace quill::test_support {

struct CapturedStreams final : platform::Streams {
    void writeOut(std::string_view bytes) override {
        out += bytes;
        ++writes;
    }
    void writeErr(std::string_view bytes) override {
        err += bytes;
        ++writes;
    }

    // Exactly one write, of one clean line ending in its newline, on
    // standard output for status 0 and standard error otherwise.
    bool oneLineFor(int status) const {
        const std::string& line = status == 0 ? out : err;
        if (writes != 1 || !(status == 0 ? err : out).empty() || line.empty() || line.back() != '\n') return false;
        const std::string text = line.substr(0, line.size() - 1);
        return printer::sanitizeLine(text) == text;
    }
    const std::string& line(int status) const { return status == 0 ? out : err; }

    std::string out;
    std::string err;
    int writes = 0;
};

}  // namespace quill::test_support
