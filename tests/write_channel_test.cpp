// The write channel against the other end of a datagram socket pair, which
// plays bluetoothd: datagrams in order and within their limit, writes held
// while the socket is full, when everything counts as read, and a closed end.

#include "platform/linux/write_channel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace quill::platform::linux_host {
namespace {

class WriteChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        sd_event* raw = nullptr;
        ASSERT_GE(sd_event_new(&raw), 0);
        event.reset(raw);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
        ours = pair[0];
        bluetoothd = pair[1];
    }
    void TearDown() override {
        channel.reset();
        if (bluetoothd >= 0) ::close(bluetoothd);
    }

    void open(std::size_t maxDatagram) {
        WriteChannel::Events events{[this] { ++drainedEvents; }, [this](std::string reason) { brokenReasons.push_back(reason); }};
        channel = std::make_unique<WriteChannel>(event.get(), ours, maxDatagram, std::move(events));
        ASSERT_FALSE(channel->broken());
    }
    // Handles everything that is ready, without waiting; the number of
    // wake-ups handled.
    int runLoop() {
        int handled = 0;
        while (handled < 1000 && sd_event_run(event.get(), 0) > 0) ++handled;
        return handled;
    }
    // Reads up to `count` datagrams from bluetoothd's end.
    std::vector<std::vector<std::uint8_t>> read(int count) {
        std::vector<std::vector<std::uint8_t>> datagrams;
        std::uint8_t buffer[1024];
        for (; count > 0; --count) {
            const ssize_t n = ::recv(bluetoothd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0) break;
            datagrams.emplace_back(buffer, buffer + n);
        }
        return datagrams;
    }

    EventPtr event;
    int ours = -1;
    int bluetoothd = -1;
    std::unique_ptr<WriteChannel> channel;
    int drainedEvents = 0;
    std::vector<std::string> brokenReasons;
};

TEST_F(WriteChannelTest, WritesBecomeDatagramsNoLongerThanTheLimitInOrder) {
    open(5);
    const std::vector<std::uint8_t> first{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::vector<std::uint8_t> second{13, 14, 15};
    channel->send(first);
    channel->send(second);
    const std::vector<std::vector<std::uint8_t>> expected{{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, {11, 12}, {13, 14, 15}};
    EXPECT_EQ(read(10), expected);
}

TEST_F(WriteChannelTest, DrainedOnlyOnceEveryDatagramIsRead) {
    open(20);
    for (std::uint8_t i = 0; i < 3; ++i) channel->send(std::vector<std::uint8_t>(20, i));
    EXPECT_FALSE(channel->drained());
    runLoop();
    EXPECT_EQ(drainedEvents, 0);
    EXPECT_EQ(runLoop(), 0) << "a channel waiting for its reader must let the loop sleep";
    ASSERT_EQ(read(2).size(), 2u);
    runLoop();
    EXPECT_EQ(drainedEvents, 0) << "one datagram is still unread";
    EXPECT_FALSE(channel->drained());
    ASSERT_EQ(read(1).size(), 1u);
    runLoop();
    EXPECT_EQ(drainedEvents, 1);
    EXPECT_TRUE(channel->drained());
    // Told once per wait, not on every later wake-up.
    channel->send(std::vector<std::uint8_t>(20, 9));
    ASSERT_EQ(read(1).size(), 1u);
    runLoop();
    EXPECT_EQ(drainedEvents, 1);
}

// bluetoothd reads on its own, at any moment against the writer's look at
// what is unread: the kernel wakes the writer for the last datagram while it
// still counts a byte of it, and not again once it lets go. A drain missed
// there left a run waiting for its deadline with its whole job printed.
TEST_F(WriteChannelTest, ADrainIsToldWheneverTheReaderTakesTheLastDatagram) {
    open(500);
    std::thread reader([fd = bluetoothd] {
        std::uint8_t buffer[1024];
        pollfd readable{fd, POLLIN, 0};
        while (::poll(&readable, 1, -1) > 0 && (readable.revents & POLLIN) != 0)
            if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) == 0) break;
    });
    const std::vector<std::uint8_t> datagram(500, 7);
    int waits = 0;
    int missed = 0;
    for (int round = 0; round < 10000 && missed == 0; ++round) {
        for (int k = 0; k <= round % 4; ++k) channel->send(datagram);
        if (channel->drained()) continue;
        ++waits;
        const int before = drainedEvents;
        // A second without the event is a drain missed: the reader takes
        // four datagrams in microseconds.
        while (drainedEvents == before && sd_event_run(event.get(), 1'000'000) > 0) {
        }
        if (drainedEvents == before) ++missed;
    }
    ::shutdown(ours, SHUT_WR);
    reader.join();
    EXPECT_EQ(missed, 0) << "a drain was not told within a second, after " << waits << " waits";
    EXPECT_GT(waits, 100) << "the reader must still be reading when the writer looks";
    EXPECT_TRUE(brokenReasons.empty());
}

TEST_F(WriteChannelTest, WhatTheFullSocketCannotTakeFollowsInOrder) {
    const int small = 4096;
    ASSERT_EQ(::setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    open(200);
    std::vector<std::uint8_t> job(200 * 400);
    for (std::size_t i = 0; i < job.size(); ++i) job[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    channel->send(job);  // far more than the socket holds
    EXPECT_FALSE(channel->drained());
    std::vector<std::uint8_t> received;
    for (int round = 0; round < 2000 && received.size() < job.size(); ++round) {
        for (const auto& datagram : read(8)) {
            EXPECT_LE(datagram.size(), 200u);
            received.insert(received.end(), datagram.begin(), datagram.end());
        }
        runLoop();
    }
    EXPECT_EQ(received, job);
    EXPECT_TRUE(brokenReasons.empty());
    EXPECT_EQ(drainedEvents, 1);
    EXPECT_TRUE(channel->drained());
}

TEST_F(WriteChannelTest, AClosedEndIsReportedOnceAndTakesNothingMore) {
    for (const bool sendFirst : {false, true}) {
        SCOPED_TRACE(sendFirst ? "found by a write" : "found by the loop");
        if (sendFirst) SetUp();  // a fresh pair; the first round closed both ends
        open(20);
        channel->send(std::vector<std::uint8_t>(20, 1));
        ::close(bluetoothd);
        bluetoothd = -1;
        if (sendFirst) channel->send(std::vector<std::uint8_t>(20, 2));
        runLoop();
        channel->send(std::vector<std::uint8_t>(20, 3));
        runLoop();
        ASSERT_EQ(brokenReasons.size(), 1u);
        EXPECT_FALSE(brokenReasons.front().empty());
        EXPECT_TRUE(channel->broken());
        EXPECT_FALSE(channel->drained());
        EXPECT_EQ(drainedEvents, 0);
        channel.reset();
        brokenReasons.clear();
    }
}

TEST_F(WriteChannelTest, APipeIsNoChannel) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK), 0);
    WriteChannel fromPipe(event.get(), pipeEnds[1], 20, {});
    EXPECT_TRUE(fromPipe.broken());
    EXPECT_FALSE(fromPipe.drained());
    fromPipe.send(std::vector<std::uint8_t>(20, 1));
    std::uint8_t buffer[32];
    EXPECT_LT(::read(pipeEnds[0], buffer, sizeof buffer), 0) << "nothing may go through it";
    ::close(pipeEnds[0]);
    ::close(ours);
}

}  // namespace
}  // namespace quill::platform::linux_host
