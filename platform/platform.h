#pragma once

// One host system's implementation of the seams, put together where the
// program is assembled (main for Linux, the tests for the simulation).

#include <memory>

#include "platform/bluetooth.h"
#include "platform/loop.h"

namespace quill::platform {

class Platform {
public:
    virtual ~Platform() = default;
    virtual EventLoop& loop() = 0;
    // A new central manager whose events go to `delegate` (non-owning) from
    // inside loop().runSlice; the first of them is the state event.
    virtual std::unique_ptr<CentralManager> makeCentralManager(CentralManagerDelegate& delegate) = 0;
};

}  // namespace quill::platform
