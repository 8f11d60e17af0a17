/*
 * Checks the two ways logins are held back: a growing wait for an address after failures, and a
 * bounded number of checks running at once. For the first, failed() opens a window, waitLeft()
 * reads what remains of it and succeeded() clears the count; these tests pass in their own time
 * points and never sleep. For the second, takeSlot() blocks on the real clock until a slot is free
 * or the wait runs out, and the slot is given back when the returned object is reset or destroyed.
 * A last table checks how the text of an address becomes the key its failures could be counted
 * under.
 */
#include <atomic>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "printer_app/login_throttle.h"
#include "tests/case_name.h"

namespace quill::printer_app {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

// Virtual time: a fixed start and offsets from it.
const Clock::time_point t0{};

// The delay is 1 s doubled for each earlier failure and capped: the sixth would be 32 s and is cut
// to 30 s.
TEST(LoginThrottle, DelayDoublesFromOneSecondToThirtyAndOnlyForItsAddress) {
    LoginThrottle throttle;
    Clock::time_point now = t0;
    const std::vector<std::chrono::milliseconds> expected{1s, 2s, 4s, 8s, 16s, 30s, 30s};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // From the second round on, now is exactly the end of the last window, so this also checks
        // that the end itself no longer counts as waiting.
        EXPECT_EQ(throttle.waitLeft("192.0.2.1", now), 0s) << "before failure " << i + 1;
        const auto delay = throttle.failed("192.0.2.1", now);
        EXPECT_EQ(delay, expected[i]) << "failure " << i + 1;
        EXPECT_EQ(throttle.waitLeft("192.0.2.1", now + 250ms), delay - 250ms);
        EXPECT_EQ(throttle.waitLeft("192.0.2.2", now), 0s);
        now += delay;  // the next guess comes when the window ends
    }
}

TEST(LoginThrottle, SuccessAndTimeForgetFailures) {
    LoginThrottle throttle;
    // Failures at 0, 10 and 20 s. The third opens a 4 s window, so without succeeded() the wait at
    // 20 s would be 4 s and the failure at 30 s would return 8 s.
    for (int i = 0; i < 3; ++i) throttle.failed("192.0.2.1", t0 + std::chrono::seconds(i * 10));
    throttle.succeeded("192.0.2.1");
    EXPECT_EQ(throttle.waitLeft("192.0.2.1", t0 + 20s), 0s);
    EXPECT_EQ(throttle.failed("192.0.2.1", t0 + 30s), 1s);
    EXPECT_EQ(throttle.addressesKept(), 1u);

    // 15 minutes after the last failure the count starts again; just
    // before, it goes on.
    throttle.failed("192.0.2.3", t0);
    // This failure is counted as the second and also becomes the last one, at 15 min - 1 ms. The
    // next comes exactly 15 minutes after it, which is already enough to start again at 1 s.
    EXPECT_EQ(throttle.failed("192.0.2.3", t0 + 15min - 1ms), 2s);
    EXPECT_EQ(throttle.failed("192.0.2.3", t0 + 30min - 1ms), 1s);
}

TEST(LoginThrottle, TableKeepsItsBoundForgettingOldestFirst) {
    ThrottleLimits limits;
    limits.addresses = 3;
    LoginThrottle throttle(limits);
    // a forgotten by time, b..d all in their windows.
    throttle.failed("a", t0);
    // b and c each get a 1 s window, still open 2 ms later at now, while the failure of a is 20
    // minutes old and past the 15 minutes.
    throttle.failed("b", t0 + 20min);
    throttle.failed("c", t0 + 20min + 1ms);
    const Clock::time_point now = t0 + 20min + 2ms;
    throttle.failed("d", now);
    EXPECT_EQ(throttle.addressesKept(), 3u);
    EXPECT_GT(throttle.waitLeft("b", now), 0s) << "b was dropped though a was forgotten";
    // Full with live entries: the oldest failure makes room.
    throttle.failed("e", now);
    // The table held b, c and d, so b goes although its window is still open, and its wait reads
    // as zero.
    EXPECT_EQ(throttle.addressesKept(), 3u);
    EXPECT_EQ(throttle.waitLeft("b", now), 0s);
    EXPECT_GT(throttle.waitLeft("c", now), 0s);
    EXPECT_GT(throttle.waitLeft("e", now), 0s);
    // Many addresses do not grow it.
    for (int i = 0; i < 1000; ++i) throttle.failed("x" + std::to_string(i), now);
    EXPECT_EQ(throttle.addressesKept(), 3u);
}

TEST(LoginThrottle, BusyAfterTheWaitWhileAllSlotsAreTaken) {
    ThrottleLimits limits;
    limits.checksAtOnce = 2;
    limits.slotWait = 50ms;
    LoginThrottle throttle(limits);
    // The slot lasts as long as this object, so it must be kept in a variable; a discarded result
    // would free the slot at once.
    auto first = throttle.takeSlot();
    auto second = throttle.takeSlot();
    ASSERT_TRUE(first && second);
    const auto asked = Clock::now();
    EXPECT_FALSE(throttle.takeSlot());
    // Only a lower bound, since a busy machine may return later than slotWait.
    EXPECT_GE(Clock::now() - asked, 50ms);
    first.reset();
    EXPECT_TRUE(throttle.takeSlot());
}

TEST(LoginThrottle, ReleaseWakesAWaiter) {
    ThrottleLimits limits;
    limits.checksAtOnce = 1;
    limits.slotWait = 10s;
    LoginThrottle throttle(limits);
    auto held = throttle.takeSlot();
    ASSERT_TRUE(held);
    std::atomic<bool> got{false};
    // Not atomic: the waiter writes it, and it is read only after join(), which orders the two.
    Clock::duration waited{};
    std::thread waiter([&] {
        const auto asked = Clock::now();
        got = throttle.takeSlot().has_value();
        waited = Clock::now() - asked;
    });
    // Gives the waiter time to block in takeSlot(). If it is slower than that, it finds the slot
    // free and the test still passes.
    std::this_thread::sleep_for(30ms);
    held.reset();
    waiter.join();
    EXPECT_TRUE(got);
    // Half of slotWait separates a waiter woken by the release from one that slept out its 10 s.
    EXPECT_LT(waited, 5s);
}

TEST(LoginThrottle, NoMoreChecksAtOnceThanItsSlots) {
    ThrottleLimits limits;
    limits.checksAtOnce = 2;
    // 16 threads in pairs of 5 ms need about 40 ms, so no thread should run out of time and done
    // can reach 16.
    limits.slotWait = 30s;
    LoginThrottle throttle(limits);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&] {
            auto slot = throttle.takeSlot();
            if (!slot) return;
            const int now = ++running;
            // Raises most to now unless another thread has stored a higher value; a failed
            // exchange reloads seen, so the comparison is made afresh.
            for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            std::this_thread::sleep_for(5ms);
            // Must come before the slot is released at the end of the lambda; otherwise the next
            // holder could be counted together with this one and most could exceed 2.
            --running;
            ++done;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(done, 16);
    EXPECT_EQ(most, 2);
}

struct KeyCase {
    const char* what;
    const char* address;
    const char* key;
};

std::ostream& operator<<(std::ostream& out, const KeyCase& c) { return out << c.what; }

class ThrottleKey : public ::testing::TestWithParam<KeyCase> {};

// An IPv6 address is cut to its first 64 bits, so hosts of one network share a key. Text with a
// zone or a host name comes back unchanged.
TEST_P(ThrottleKey, IPv4AsItIsIPv6ByItsSlash64) { EXPECT_EQ(throttleKey(GetParam().address), GetParam().key); }

INSTANTIATE_TEST_SUITE_P(Addresses, ThrottleKey,
                         ::testing::Values(KeyCase{"ipv4", "192.0.2.7", "192.0.2.7"},
                                           KeyCase{"ipv6", "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
                                           KeyCase{"ipv6 same 64", "2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
                                           KeyCase{"ipv6 loopback", "::1", "::/64"},
                                           KeyCase{"with a zone", "fe80::1%eth0", "fe80::1%eth0"},
                                           KeyCase{"a name", "localhost", "localhost"}),
                         testing_support::caseName<KeyCase>);

}  // namespace
}  // namespace quill::printer_app
