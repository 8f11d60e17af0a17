#pragma once

// A scriptable Bluetooth LE central stack in virtual time, for tests.
//
// A test describes the adapter and the peripherals in range, then hands the
// stack to the code under test. Every answer is posted to the loop with a
// latency, so events arrive only from inside runSlice and never from inside a
// request. Every request is recorded, and a peripheral keeps the bytes that
// reached it, so a test can check the whole conversation.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bluetooth.h"
#include "platform/platform.h"
#include "platform/sim/sim_loop.h"

namespace quill::sim {

class SimStack;
class SimCentral;

class SimCharacteristic final : public platform::Characteristic {
public:
    SimCharacteristic(platform::Uuid uuid, std::uint32_t properties) : uuid_(uuid), properties_(properties) {}
    platform::Uuid uuid() const override { return uuid_; }
    std::uint32_t properties() const override { return properties_; }

private:
    platform::Uuid uuid_;
    std::uint32_t properties_;
};

class SimService final : public platform::Service {
public:
    SimService(platform::Uuid uuid, std::vector<std::shared_ptr<SimCharacteristic>> characteristics)
        : list(std::move(characteristics)), uuid_(uuid) {}
    platform::Uuid uuid() const override { return uuid_; }
    std::optional<std::vector<std::shared_ptr<platform::Characteristic>>> characteristics() const override;

    // Script. `list` absent: discovery succeeds but yields no list.
    std::optional<std::vector<std::shared_ptr<SimCharacteristic>>> list;
    platform::MaybeError discoveryError;
    // Seconds from the request to the characteristics event.
    double discoveryDelay = 0.001;

private:
    friend class SimPeripheral;
    platform::Uuid uuid_;
    bool discovered_ = false;
};

class SimPeripheral final : public platform::Peripheral, public std::enable_shared_from_this<SimPeripheral> {
public:
    enum class Link { Disconnected, Connecting, Connected };

    SimPeripheral(SimStack& stack, std::string id) : stack_(stack), id_(std::move(id)) {}

    // --- Script: set before the run or from a timer during it. ---
    std::optional<std::string> deviceName;
    std::optional<std::string> bluetoothAddress;
    platform::AdvertisementData advertisement;
    int rssi = -60;
    // Whether a scan reports it, and how long after the scan starts.
    bool advertising = true;
    double advertiseAfter = 0.01;
    // The connection attempt: fails (with this error, or with none), or
    // never answers.
    std::optional<platform::MaybeError> connectFailure;
    bool answersConnect = true;
    // Seconds a cancelled link stays up, events and writes still flowing
    // (BlueZ keeps it 2 s); 0 drops it at once.
    double cancelTakes = 0.0;
    // Services: absent list, discovery error.
    std::optional<std::vector<std::shared_ptr<SimService>>> serviceList =
        std::vector<std::shared_ptr<SimService>>{};
    platform::MaybeError servicesError;
    std::int64_t maxWithResponse = 20;
    std::int64_t maxWithoutResponse = 20;
    // Writes with response: the error for the n-th one (counting from 0);
    // whether they are answered at all.
    std::vector<std::pair<std::size_t, platform::Error>> writeErrors;
    bool answersWrites = true;
    // Writes without response: how many chunks the host queue holds, how long
    // each takes to leave it (absent: never leaves), and whether the stack
    // tells that chunks are still queued.
    std::size_t queueCapacity = std::numeric_limits<std::size_t>::max();
    std::optional<double> drainEach = 0.0;
    bool tellsInFlight = false;
    // The printer has said XOFF (what printerPaused() reports while linked).
    bool saysPaused = false;
    // The printer's answers: called with each write's bytes as they reach
    // it; what it returns comes back after `answerDelay`, offered to the
    // run's answer reader byte by byte.
    std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> answers;
    double answerDelay = 0.005;
    // The bytes it had received when its link was handed on to a waiting run.
    std::optional<std::size_t> receivedAtHandOn;
    // Called after each write is recorded, with its index among all writes:
    // lets a test change the link at an exact point of a transfer.
    std::function<void(std::size_t)> afterWrite;

    // The printer sends `bytes` of its own accord (automatic status):
    // offered to the run's answer reader byte by byte, now.
    void say(std::vector<std::uint8_t> bytes);
    // Raises or lowers the queue's capacity now; a waiting writer is told.
    void setQueueCapacity(std::size_t capacity);
    // The link drops now (the peripheral went away); the event follows with
    // this error.
    void dropLink(platform::MaybeError error);

    // --- Observations. ---
    const std::string& id() const { return id_; }
    Link link() const { return link_; }
    // Bytes that reached the printer, in order: confirmed writes with
    // response, and writes without response once they left the queue.
    const std::vector<std::uint8_t>& received() const { return received_; }
    std::size_t queued() const { return queue_.size(); }
    platform::PeripheralDelegate* delegate() const { return delegate_; }

    // --- The seam. ---
    std::optional<std::string> name() const override { return deviceName; }
    std::optional<std::string> address() const override { return bluetoothAddress; }
    void setDelegate(platform::PeripheralDelegate* delegate) override { delegate_ = delegate; }
    void discoverServices() override;
    std::optional<std::vector<std::shared_ptr<platform::Service>>> services() const override;
    void discoverCharacteristics(const std::shared_ptr<platform::Service>& service) override;
    std::int64_t maximumWriteValueLength(platform::WriteType type) const override;
    void writeValue(std::vector<std::uint8_t> value, const std::shared_ptr<platform::Characteristic>& characteristic,
                    platform::WriteType type) override;
    bool canSendWriteWithoutResponse() const override;
    bool writesWithoutResponseInFlight() const override;
    bool printerPaused() const override { return link_ == Link::Connected && saysPaused; }
    void readAnswers(std::function<bool(std::uint8_t)> reader) override { reader_ = std::move(reader); }

private:
    friend class SimStack;
    friend class SimCentral;
    void connectRequested();
    void cancelRequested();
    void dropCancelledLink();
    void loseLink();
    void scheduleDrain();
    void drained();
    void tellReady();
    // Bytes reached the printer: kept, and answered where it answers.
    void reached(const std::vector<std::uint8_t>& bytes);

    SimStack& stack_;
    std::string id_;
    platform::PeripheralDelegate* delegate_ = nullptr;
    Link link_ = Link::Disconnected;
    // Bumped whenever the link changes, so answers meant for an older link
    // are dropped.
    std::uint64_t linkEpoch_ = 0;
    bool servicesDiscovered_ = false;
    std::size_t writesWithResponse_ = 0;
    std::deque<std::vector<std::uint8_t>> queue_;
    bool draining_ = false;
    // A writer was told "not now" (or "still in flight") and is owed a ready event.
    mutable bool owedSpace_ = false;
    mutable bool owedDrained_ = false;
    std::vector<std::uint8_t> received_;
    std::function<bool(std::uint8_t)> reader_;
};

// One request the code under test made of the stack.
struct Request {
    double at = 0.0;
    std::string text;
    bool query = false;  // a question (canSend, in flight, maximum length), not an action
};

struct Write {
    double at = 0.0;
    std::string peripheral;
    std::string characteristic;
    platform::WriteType type = platform::WriteType::WithResponse;
    std::vector<std::uint8_t> bytes;
};

class SimStack final : public platform::Platform {
public:
    SimStack() = default;
    SimStack(const SimStack&) = delete;
    SimStack& operator=(const SimStack&) = delete;
    ~SimStack() override;

    platform::EventLoop& loop() override { return loop_; }
    SimLoop& simLoop() { return loop_; }
    std::unique_ptr<platform::CentralManager> makeCentralManager(platform::CentralManagerDelegate& delegate) override;

    // --- Script. ---
    // The adapter state the first state event reports.
    int adapterState = platform::kStatePoweredOn;
    // Seconds from a request to its answer.
    double latency = 0.001;
    // Another run waits for the printer: a proven link is handed on to it
    // (handOnProvenLink), where the peripheral tells bytes in flight.
    bool runWaiting = false;
    // At `at` seconds from now, the adapter changes to `state` and says so.
    void changeAdapterState(double at, int state);
    // A peripheral in range, advertising under `name` (also its local name in
    // the advertisement unless the test sets that apart). `id` names it in the
    // request log.
    std::shared_ptr<SimPeripheral> addPeripheral(const std::optional<std::string>& name, std::string id = {});
    // The stack forgets a peripheral: only other holders keep it alive.
    void forget(const std::shared_ptr<SimPeripheral>& peripheral);

    // --- Observations. ---
    bool scanning() const { return scanning_; }
    // The actions requested, in order, as text ("scan", "connect Kitchen").
    std::vector<std::string> requests() const;
    // How many questions beginning with `prefix` were asked.
    std::size_t queries(const std::string& prefix) const;
    const std::vector<Request>& log() const { return log_; }
    const std::vector<Write>& writes() const { return writes_; }
    std::vector<std::size_t> chunkSizes() const;

private:
    friend class SimCentral;
    friend class SimPeripheral;
    void record(std::string text, bool query = false);
    void post(double delay, std::function<void()> event) { loop_.after(delay, std::move(event)); }
    platform::CentralManagerDelegate* centralDelegate() const;
    void scan();

    SimLoop loop_;
    SimCentral* central_ = nullptr;
    bool scanning_ = false;
    std::uint64_t scanEpoch_ = 0;
    std::vector<std::shared_ptr<SimPeripheral>> peripherals_;
    std::vector<Request> log_;
    std::vector<Write> writes_;
};

}  // namespace quill::sim
