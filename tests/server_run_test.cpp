// What a server that runs job after job in one process asks of a platform:
// stopping a run when its job is cancelled, as a stop signal would.

#include <csignal>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/linux_platform.h"

namespace {

using quill::platform::linux_host::LinuxPlatform;

void runFor(LinuxPlatform& host, double seconds) {
    auto& loop = static_cast<quill::platform::linux_host::SdEventLoop&>(host.loop());
    const double end = loop.monotonic() + seconds;
    while (loop.monotonic() < end) host.loop().runSlice(end - loop.monotonic());
}

TEST(ServerRun, CancelStopsTheRunOnceAsSigtermWould) {
    LinuxPlatform host(LinuxPlatform::Purpose::Listing);
    std::vector<int> stops;
    host.loop().onStopRequest([&](int signal) { stops.push_back(signal); });
    bool cancelled = false;
    int looks = 0;
    host.stopWhen(
        [&] {
            ++looks;
            return cancelled;
        },
        0.05);

    runFor(host, 0.3);
    EXPECT_TRUE(stops.empty());
    EXPECT_GE(looks, 2) << "asked again and again while the job goes on";

    cancelled = true;
    runFor(host, 0.2);
    EXPECT_EQ(stops, std::vector<int>{SIGTERM});
    const int looksWhenStopped = looks;
    runFor(host, 0.2);
    EXPECT_EQ(looks, looksWhenStopped) << "no longer asked once stopped";
    EXPECT_EQ(stops.size(), 1u);
}

}  // namespace
