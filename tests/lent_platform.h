#pragma once

#include <memory>

#include "platform/platform.h"
#include "platform/sim/sim_stack.h"

namespace quill::test_support {

// Lends a test's simulated stack to code that owns and drops the platform
// it is given, so the test can look at the stack afterwards.
class LentPlatform final : public platform::Platform {
public:
    explicit LentPlatform(sim::SimStack& stack) : stack_(stack) {}
    platform::EventLoop& loop() override { return stack_.loop(); }
    std::unique_ptr<platform::CentralManager> makeCentralManager(platform::CentralManagerDelegate& delegate) override {
        return stack_.makeCentralManager(delegate);
    }

private:
    sim::SimStack& stack_;
};

}  // namespace quill::test_support
