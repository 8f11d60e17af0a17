#include "platform/linux/proof_window.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "tests/case_name.h"

namespace quill::platform::linux_host {
namespace {

constexpr std::uint64_t kChunk = 510;
constexpr double kStep = 0.001;

// A link as bluetoothd and the kernel present it. Writes go through the
// write socket and reach bluetoothd at once; a proof asked for reaches it a
// host delay later (D-Bus) and goes out behind every write bluetoothd holds
// by then, so writes made meanwhile pass it. Bytes leave over the link at
// its rate; a proof comes back a round trip after the bytes ahead of it
// left. bluetoothd's answer to the ping behind a proof says, another host
// delay on, that the proof is queued. The writer keeps the window full and
// asks for a proof whenever the window says so, as the BlueZ backend does.
class LinkModel {
public:
    LinkModel(double rate, double roundTrip, double hostDelay = 0)
        : rate_(rate), roundTrip_(roundTrip), hostDelay_(hostDelay) {}

    void setRate(double rate) { rate_ = rate; }

    // Runs until `until` seconds; returns the bytes that left meanwhile.
    double runUntil(double until) {
        const double before = left_;
        while (now_ < until) step();
        return left_ - before;
    }

    void loseLink() {
        asks_.clear();
        lost_ = true;
        window.linkLost();
    }

    ProofWindow window;
    // Peaks of the unproven bytes since the last reset, in bytes and in
    // seconds of link time at the present rate.
    std::uint64_t peakUnproven = 0;
    double peakUnprovenSeconds = 0;
    void resetPeaks() {
        peakUnproven = 0;
        peakUnprovenSeconds = 0;
    }
    double now() const { return now_; }
    // Bytes that left before the proof that last came back, beyond what it
    // covered: writes that passed it.
    double passedProofs = 0;

private:
    struct Ask {
        std::uint64_t cover;
        double arrivesAt;  // at bluetoothd
        double queuedAt;   // the ping's answer back at the writer
        std::optional<double> ahead;  // bytes bluetoothd held when it arrived
        std::optional<double> answerAt;
        bool toldQueued = false;
    };

    void step() {
        now_ += kStep;
        left_ = std::min(arrived_, left_ + rate_ * kStep);
        while (!asks_.empty()) {
            Ask& ask = asks_.front();
            if (!ask.ahead && ask.arrivesAt <= now_) ask.ahead = arrived_;
            if (!ask.toldQueued && ask.queuedAt <= now_) {
                window.proofQueued(ask.cover);
                ask.toldQueued = true;
            }
            if (!ask.answerAt && ask.ahead && left_ >= *ask.ahead) ask.answerAt = now_ + roundTrip_;
            if (!ask.answerAt || *ask.answerAt > now_) break;
            passedProofs += *ask.ahead - static_cast<double>(ask.cover);
            window.proven(ask.cover, now_);
            asks_.pop_front();
        }
        if (lost_) return;
        for (;;) {
            while (window.admits(kChunk, now_)) {
                window.queued(kChunk, now_);
                arrived_ += kChunk;
            }
            auto cover = window.askProof();
            if (!cover) break;
            asks_.push_back({*cover, now_ + hostDelay_, now_ + 2 * hostDelay_, std::nullopt, std::nullopt});
        }
        peakUnproven = std::max(peakUnproven, window.unprovenBytes());
        if (rate_ > 0)
            peakUnprovenSeconds = std::max(peakUnprovenSeconds, static_cast<double>(window.unprovenBytes()) / rate_);
    }

    double rate_;
    double roundTrip_;
    double hostDelay_;
    double now_ = 0;
    double left_ = 0;     // bytes that left over the link
    double arrived_ = 0;  // bytes that reached bluetoothd
    bool lost_ = false;
    std::deque<Ask> asks_;
};

TEST(ProofWindow, StartsAtTheFloorWithOneQueuedProofAtATimeAskedForAtHalfTheWindow) {
    constexpr std::uint64_t half = ProofWindow::kFloorBytes / 2;
    ProofWindow window;
    EXPECT_EQ(window.limit(0), ProofWindow::kFloorBytes);
    EXPECT_TRUE(window.admits(100000, 0));  // a drained window takes any write
    EXPECT_EQ(window.askProof(), std::nullopt);  // nothing to prove
    window.queued(half, 0);
    EXPECT_FALSE(window.admits(1, 0));  // a proof first
    EXPECT_EQ(window.askProof(), half);
    EXPECT_FALSE(window.admits(1, 0));  // until the proof is queued
    window.proofQueued(half - 1);       // a stale answer changes nothing
    EXPECT_FALSE(window.admits(1, 0));
    window.proofQueued(half);
    EXPECT_TRUE(window.admits(half, 0));
    EXPECT_FALSE(window.admits(half + 1, 0));
    window.queued(half, 0);
    EXPECT_EQ(window.askProof(), std::nullopt);  // one on its way
    window.proven(half, 0.1);
    EXPECT_EQ(window.askProof(), 2 * half);
}

TEST(ProofWindow, AFailedProofIsAskedForAgain) {
    ProofWindow window;
    window.queued(1000, 0);
    ASSERT_TRUE(window.askProof());
    window.proofFailed();
    EXPECT_EQ(window.askProof(), 1000u);
}

TEST(ProofWindow, ProofsCoverNoMoreThanWasQueuedAndNeverGoBack) {
    ProofWindow window;
    window.queued(1000, 0);
    window.proven(5000, 0.1);
    EXPECT_EQ(window.provenBytes(), 1000u);
    window.queued(1000, 0.1);
    window.proven(500, 0.2);
    EXPECT_EQ(window.provenBytes(), 1000u);
    EXPECT_EQ(window.unprovenBytes(), 1000u);
}

struct SteadyLink {
    const char* what;
    double rate;       // bytes per second
    double roundTrip;  // seconds
    double hostDelay;  // seconds from a call to bluetoothd
};

class ProofWindowOnALink : public ::testing::TestWithParam<SteadyLink> {};

// The window grows from its start until the link never waits for a proof,
// and what is unproven stays within about a second of link time.
TEST_P(ProofWindowOnALink, KeepsTheLinkBusyWithinASecondOfLinkTime) {
    const auto& link = GetParam();
    LinkModel model(link.rate, link.roundTrip, link.hostDelay);
    model.runUntil(2.0);  // growth
    model.resetPeaks();
    const double carried = model.runUntil(8.0);
    EXPECT_GE(carried / 6.0, 0.95 * link.rate);
    EXPECT_LE(static_cast<double>(model.peakUnproven),
              std::max(1.1 * link.rate, static_cast<double>(ProofWindow::kFloorBytes)));
    EXPECT_EQ(model.passedProofs, 0);  // every proof covered all that went before it
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProofWindowOnALink,
    ::testing::Values(SteadyLink{"fast link, short round trip", 90000, 0.02, 0.005},
                      // An emulated host: each D-Bus hop costs tens of ms.
                      SteadyLink{"fast link, slow host", 90000, 0.04, 0.03},
                      SteadyLink{"slowed link", 14000, 0.12, 0.01},
                      SteadyLink{"slowed link, slow host", 14000, 0.12, 0.1},
                      SteadyLink{"slow printer", 5000, 0.2, 0.01},
                      SteadyLink{"long round trip", 14000, 0.25, 0.01}),
    testing_support::caseName<SteadyLink>);

TEST(ProofWindow, FollowsALinkThatSpeedsUp) {
    LinkModel model(10000, 0.05);
    model.runUntil(5.0);
    model.setRate(100000);
    model.runUntil(7.0);
    EXPECT_GE(model.runUntil(10.0) / 3.0, 0.95 * 100000);
}

TEST(ProofWindow, FollowsALinkThatSlowsDown) {
    LinkModel model(100000, 0.05);
    model.runUntil(5.0);
    const std::uint64_t fastWindow = model.window.limit(model.now());
    model.setRate(20000);
    // What was queued at the old rate drains; then the window fits the new one.
    model.runUntil(12.0);
    model.resetPeaks();
    const double carried = model.runUntil(18.0);
    EXPECT_GE(carried / 6.0, 0.95 * 20000);
    EXPECT_LE(model.peakUnprovenSeconds, 1.1);
    EXPECT_LT(model.window.limit(model.now()), fastWindow);
}

TEST(ProofWindow, StalledLinkGetsNoMoreBytesAndRecoversFromASmallWindow) {
    LinkModel model(50000, 0.05);
    model.runUntil(3.0);
    model.setRate(0);
    model.runUntil(3.2);
    const std::uint64_t queuedAtStall = model.window.queuedBytes();
    model.runUntil(8.0);
    // Nothing proven, so nothing more admitted; and the window no longer
    // trusts the old rate.
    EXPECT_LE(model.window.queuedBytes(), queuedAtStall + kChunk);
    EXPECT_EQ(model.window.limit(model.now()), ProofWindow::kFloorBytes);
    model.setRate(50000);
    model.runUntil(10.0);
    EXPECT_GE(model.runUntil(14.0) / 4.0, 0.95 * 50000);
}

TEST(ProofWindow, BytesUnprovenAtLinkLossStayUnproven) {
    LinkModel model(20000, 0.05);
    model.runUntil(2.0);
    const std::uint64_t proven = model.window.provenBytes();
    const std::uint64_t queued = model.window.queuedBytes();
    ASSERT_GT(queued, proven);
    model.loseLink();
    model.runUntil(4.0);
    EXPECT_EQ(model.window.provenBytes(), proven);
    EXPECT_EQ(model.window.queuedBytes(), queued);
    EXPECT_EQ(model.window.limit(model.now()), ProofWindow::kFloorBytes);
}

}  // namespace
}  // namespace quill::platform::linux_host
