// A printer's XON/XOFF, as notifications of its data service.

#include "platform/linux/xon_gate.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quill::platform::linux_host {
namespace {

// One notification and what the gate must answer to it. A resume is expected only when the
// notification opens a paused gate, so 0x11 on an open gate gives admits true but resumes false.
struct Step {
    std::vector<std::uint8_t> value;
    bool admits;   // after it
    bool resumes;  // what heard() returns
};

struct Case {
    std::string name;
    std::vector<Step> steps;
};

// The last 0x11 or 0x13 in a notification decides: 13 11 13 11 13 leaves the gate closed, while 13
// 11 on a paused gate opens it and counts as a resume. Other bytes, or none, leave the state as it
// was.
TEST(XonGate, NotificationsInTurn) {
    const std::vector<Case> cases = {
        {"xoff holds, xon lets go", {{{0x13}, false, false}, {{0x11}, true, true}}},
        {"xon while open changes nothing", {{{0x11}, true, false}}},
        {"xoff twice, one xon", {{{0x13}, false, false}, {{0x13}, false, false}, {{0x11}, true, true}}},
        {"both in one, xoff last", {{{0x11, 0x13}, false, false}}},
        {"both in one while paused, xon last", {{{0x13}, false, false}, {{0x13, 0x11}, true, true}}},
        {"many, the last counts", {{{0x13, 0x11, 0x13, 0x11, 0x13}, false, false}}},
        {"other bytes around the xoff", {{{0x00, 0x14, 0x13, 0x0c, 0xff}, false, false}}},
        {"other bytes leave a pause as it is",
         {{{0x13}, false, false}, {{0x12, 0x14, 0x00, 0xff}, false, false}, {{}, false, false}}},
        {"other bytes leave it open", {{{0x0c, 0x03, 0x10, 0x04}, true, false}}},
        {"empty", {{{}, true, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new gate for each case, so a pause left at the end of one cannot reach the next.
        XonGate gate;
        EXPECT_TRUE(gate.admits());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& step = c.steps[i];
            // This call comes first because it changes the state that admits() then reports.
            EXPECT_EQ(gate.heard(step.value), step.resumes) << "step " << i;
            EXPECT_EQ(gate.admits(), step.admits) << "step " << i;
        }
    }
}

TEST(XonGate, ALostLinkForgetsThePause) {
    XonGate gate;
    gate.heard(std::vector<std::uint8_t>{0x13});
    // Without a pause in place here, the checks after linkLost() would prove nothing.
    ASSERT_FALSE(gate.admits());
    gate.linkLost();
    EXPECT_TRUE(gate.admits());
    // The old link's XON has nothing left to release.
    EXPECT_FALSE(gate.heard(std::vector<std::uint8_t>{0x11}));
    EXPECT_TRUE(gate.admits());
}

}  // namespace
}  // namespace quill::platform::linux_host
