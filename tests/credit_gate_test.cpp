// The credits a printer grants for Write Commands.

#include "platform/linux/credit_gate.h"

#include <vector>

#include <gtest/gtest.h>

namespace quill::platform::linux_host {
namespace {

using Phase = CreditGate::Phase;

std::vector<std::uint8_t> grant(std::uint8_t credits, std::uint16_t mtu = 247) {
    return {0x00, 0x14, static_cast<std::uint8_t>(mtu >> 8), static_cast<std::uint8_t>(mtu & 0xff), credits};
}

// Writes until the gate holds the writer back; returns how many went.
int writeWhileAdmitted(CreditGate& gate) {
    int written = 0;
    while (gate.admits() && written < 1000) {
        gate.spent(1);
        ++written;
    }
    return written;
}

TEST(CreditGate, NothingIsWrittenWhileTheAnswerIsAwaited) {
    CreditGate gate;
    EXPECT_TRUE(gate.admits());  // undecided: the first write is what starts the request
    gate.asked();
    EXPECT_EQ(gate.phase(), Phase::Asking);
    EXPECT_FALSE(gate.admits());
    gate.spent(1);  // nothing to spend yet
    EXPECT_FALSE(gate.admits());
}

TEST(CreditGate, TheGrantAndTheCreditsGivenBackAddUp) {
    CreditGate gate;
    gate.asked();
    const auto first = grant(16, 0x01f4);
    EXPECT_TRUE(gate.notified(first));
    EXPECT_EQ(gate.reportedMtu(), 500);
    EXPECT_EQ(writeWhileAdmitted(gate), 16);
    EXPECT_FALSE(gate.admits());
    // Two returns before the writer gets to use them.
    const auto back = grant(13);
    EXPECT_TRUE(gate.notified(back));
    EXPECT_TRUE(gate.notified(back));
    EXPECT_EQ(gate.credits(), 26u);
    EXPECT_EQ(writeWhileAdmitted(gate), 26);
    // Spending more than is held cannot wrap around.
    EXPECT_TRUE(gate.notified(grant(2)));
    gate.spent(5);
    EXPECT_EQ(gate.credits(), 0u);
    EXPECT_FALSE(gate.admits());
}

TEST(CreditGate, NotificationsThatAreNoGrantAreIgnored) {
    const std::vector<std::vector<std::uint8_t>> others = {
        {},                               // empty
        {0x00, 0x14, 0x00, 0xf7},         // short
        {0x00, 0x14, 0x00, 0xf7, 16, 0},  // long
        {0x01, 0x14, 0x00, 0xf7, 16},     // not a credit report
        {0x00, 0x15, 0x00, 0xf7, 16},     // another command's answer
    };
    for (const auto& value : others) {
        CreditGate gate;
        gate.asked();
        EXPECT_FALSE(gate.notified(value)) << value.size();
        EXPECT_EQ(gate.phase(), Phase::Asking);
        EXPECT_FALSE(gate.admits());
    }
}

TEST(CreditGate, APrinterThatDoesNotAnswerIsWrittenToWithoutCredits) {
    CreditGate gate;
    gate.asked();
    gate.answerTimeUp();
    EXPECT_EQ(gate.phase(), Phase::Off);
    EXPECT_EQ(writeWhileAdmitted(gate), 1000);
    // A grant that comes after the writer went on alone would count credits
    // against a queue already filled without them: it stays ignored.
    EXPECT_FALSE(gate.notified(grant(16)));
    EXPECT_EQ(gate.phase(), Phase::Off);
    EXPECT_TRUE(gate.admits());
}

TEST(CreditGate, AFailedRequestOrNoControlPointMeansNoCredits) {
    CreditGate failed;
    failed.asked();
    failed.requestFailed();
    EXPECT_EQ(failed.phase(), Phase::Off);
    EXPECT_TRUE(failed.admits());

    CreditGate none;
    none.notOffered();
    EXPECT_FALSE(none.notified(grant(16)));
    EXPECT_TRUE(none.admits());
}

TEST(CreditGate, ANewLinkStartsUndecidedAndForgetsTheOldCredits) {
    CreditGate gate;
    gate.asked();
    ASSERT_TRUE(gate.notified(grant(16)));
    gate.spent(3);
    gate.answerTimeUp();  // a granted gate stays granted
    EXPECT_EQ(gate.credits(), 13u);
    gate.linkLost();
    EXPECT_EQ(gate.phase(), Phase::Unasked);
    EXPECT_EQ(gate.credits(), 0u);
    // The old link's late grant is not taken for the new one.
    EXPECT_FALSE(gate.notified(grant(16)));
    gate.asked();
    EXPECT_FALSE(gate.admits());
    ASSERT_TRUE(gate.notified(grant(16)));
    EXPECT_EQ(writeWhileAdmitted(gate), 16);
}

}  // namespace
}  // namespace quill::platform::linux_host
