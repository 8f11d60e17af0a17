#pragma once

// One host system's implementation of the seams, put together where the
// program is assembled (main for Linux, the tests for the simulation).

#include <memory>
#include <string>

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
    // What the run looks for (its printer's address, or a part of its
    // name), said once before it looks: where runs to one printer take
    // turns, an older run looking for the same keeps its place however long
    // it looks.
    virtual void lookingFor(const std::string& sought) { (void)sought; }
};

}  // namespace quill::platform
