// A delivery across attempts: what follows each attempt of the printer
// object.

#include "delivery/attempt_outcome.h"

#include <cstdint>
#include <ostream>

#include <gtest/gtest.h>

#include "tests/case_name.h"

namespace quill::delivery {

// Found by argument-dependent lookup, so it lives beside NextStep.
void PrintTo(NextStep step, std::ostream* os);
void PrintTo(NextStep step, std::ostream* os) {
    constexpr const char* kNames[] = {"Done", "WaitForPrinter", "SendAgainWhole", "GiveUp", "Stopped"};
    *os << kNames[static_cast<int>(step)];
}

namespace {

using testing_support::caseName;

// ---------------------------------------------------------------- after an attempt

struct StepCase {
    const char* what;
    int status;
    NextStep nothingSent;  // no byte handed over
    NextStep partSent;     // some bytes handed over
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.what; }

class AfterAnAttempt : public ::testing::TestWithParam<StepCase> {};

TEST_P(AfterAnAttempt, Table) {
    const auto& c = GetParam();
    EXPECT_EQ(nextStepAfter(c.status, 0), c.nothingSent) << "status " << c.status << ", nothing sent";
    for (std::int64_t sent : {std::int64_t{1}, std::int64_t{4096}}) {
        EXPECT_EQ(nextStepAfter(c.status, sent), c.partSent) << "status " << c.status << ", " << sent << " sent";
    }
}

constexpr auto kWait = NextStep::WaitForPrinter;
constexpr auto kAgain = NextStep::SendAgainWhole;

// Part of the job may have printed whenever bytes went out, whatever ended
// the link: the job then goes again whole, and counts towards the cap.
INSTANTIATE_TEST_SUITE_P(
    Cases, AfterAnAttempt,
    ::testing::Values(StepCase{"delivered", 0, NextStep::Done, NextStep::Done},
                      StepCase{"timed out or stalled", 2, kWait, kAgain},
                      StepCase{"adapter unavailable", 3, kWait, kAgain},
                      StepCase{"connection failed", 4, kWait, kAgain},
                      StepCase{"link lost", 5, kWait, kAgain},
                      StepCase{"service discovery failed", 6, kWait, kAgain},
                      StepCase{"characteristic discovery failed", 7, kWait, kAgain},
                      StepCase{"write rejected", 8, NextStep::GiveUp, NextStep::GiveUp},
                      StepCase{"unforeseen", 1, NextStep::GiveUp, NextStep::GiveUp},
                      StepCase{"SIGINT", 130, NextStep::Stopped, NextStep::Stopped},
                      StepCase{"SIGTERM", 143, NextStep::Stopped, NextStep::Stopped}),
    caseName<StepCase>);

}  // namespace
}  // namespace quill::delivery
