#pragma once

// A job's delivery on the simulated stack: one printer, "Kitchen Printer"
// at AA:BB:CC:DD:EE:FF, offering the preferred characteristic for writes
// with response, a job of ten 20-byte chunks for it, and the waits between
// attempts in virtual time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "delivery/device_uri.h"
#include "delivery/job_delivery.h"
#include "platform/sim/sim_stack.h"
#include "printer/ble_printer.h"
#include "tests/lent_platform.h"

namespace quill::testing_support {

inline constexpr int kSigterm = 15;
inline const std::string kAddress = "AA:BB:CC:DD:EE:FF";

inline std::vector<std::uint8_t> bytesOf(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
    return out;
}

// The waits between attempts, in virtual time, so that the test's timers
// fire during them; a stop signal can be made to come during one of them.
class SimPause final : public delivery::Pause {
public:
    explicit SimPause(sim::SimLoop& loop) : loop_(loop) {}
    int wait(double seconds) override {
        waits.push_back(seconds);
        if (onWait) onWait();
        if (stopOnWait == waits.size()) return stopSignal;
        loop_.runSlice(seconds);
        return 0;
    }
    std::vector<double> waits;
    std::size_t stopOnWait = 0;  // 1 for the first wait; 0: never
    int stopSignal = kSigterm;
    std::function<void()> onWait;

private:
    sim::SimLoop& loop_;
};

class DeliveryBench : public ::testing::Test {
protected:
    void SetUp() override {
        printer = stack.addPeripheral("Kitchen Printer", "kitchen");
        printer->bluetoothAddress = kAddress;
        offer(platform::kPropertyWrite);
    }

    void offer(std::uint32_t properties) {
        printer->serviceList = std::vector{std::make_shared<sim::SimService>(
            printer::preferredService,
            std::vector{std::make_shared<sim::SimCharacteristic>(printer::preferredCharacteristic, properties)})};
    }

    // The printer, named by its device URI as a queue names it.
    static printer::PrinterTarget target() {
        return std::get<printer::PrinterTarget>(delivery::targetFromDeviceUri("quillpost://aabbccddeeff"));
    }

    // Lends the stack to each attempt, and counts them.
    delivery::PlatformFactory platforms() {
        return [this] {
            ++attempts;
            return std::make_unique<test_support::LentPlatform>(stack);
        };
    }

    sim::SimStack stack;
    std::shared_ptr<sim::SimPeripheral> printer;
    SimPause pause{stack.simLoop()};
    int attempts = 0;
    const std::vector<std::uint8_t> job = bytesOf(200);
};

}  // namespace quill::testing_support
