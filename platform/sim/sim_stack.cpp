/*
 * Plays a Bluetooth LE stack for the code under test: requests change a simulated link, and their
 * outcomes are posted to the loop, which calls the delegates. Written bytes arrive in reached(),
 * on confirmation for writes with response and on leaving queue_ for the others. Answers tied to a
 * link carry its linkEpoch_ and are dropped once that has moved on, whereas disconnect events
 * carry none and still arrive. Events for the central look it up on delivery, so destroying the
 * manager silences them.
 */
#include "platform/sim/sim_stack.h"

#include <algorithm>
#include <utility>

namespace quill::sim {

using platform::MaybeError;
using platform::WriteType;

// Keeps no state of its own: the scanning flag, the peripherals and the log belong to the
// SimStack, which must outlive this object because the destructor still writes to it.
class SimCentral final : public platform::CentralManager {
public:
    SimCentral(SimStack& stack, platform::CentralManagerDelegate& delegate) : stack_(stack), delegate_(delegate) {}
    ~SimCentral() override {
        // The manager's links go with it: nothing more reaches its delegates.
        stack_.central_ = nullptr;
        stack_.scanning_ = false;
        for (auto& p : stack_.peripherals_) {
            p->delegate_ = nullptr;
            // loseLink() posts no disconnect event, and its epoch bump discards link answers
            // already waiting in the loop.
            if (p->link_ != SimPeripheral::Link::Disconnected) p->loseLink();
        }
    }

    platform::CentralManagerDelegate& delegate() const { return delegate_; }

    int state() const override { return stack_.adapterState; }
    void scanForPeripherals() override {
        stack_.record("scan");
        stack_.scan();
    }
    void stopScan() override {
        stack_.record("stopScan");
        stack_.scanning_ = false;
    }
    void connectPeripheral(const std::shared_ptr<platform::Peripheral>& peripheral) override {
        auto sim = std::dynamic_pointer_cast<SimPeripheral>(peripheral);
        stack_.record("connect " + (sim ? sim->id() : std::string("?")));
        if (sim) sim->connectRequested();
    }
    void cancelPeripheralConnection(const std::shared_ptr<platform::Peripheral>& peripheral,
                                    platform::RunEnd end) override {
        auto sim = std::dynamic_pointer_cast<SimPeripheral>(peripheral);
        stack_.record("cancel " + (sim ? sim->id() : std::string("?")) +
                      (end == platform::RunEnd::Delivered ? ", delivered" : ""));
        if (sim) sim->cancelRequested();
    }
    bool handOnProvenLink(const std::shared_ptr<platform::Peripheral>& peripheral) override {
        auto sim = std::dynamic_pointer_cast<SimPeripheral>(peripheral);
        if (!sim || !stack_.runWaiting || !sim->tellsInFlight || sim->link_ != SimPeripheral::Link::Connected)
            return false;
        // The link is the waiting run's from now on; its events still reach
        // this run, as a stack that reports every link's loss would.
        stack_.record("hand on " + sim->id());
        sim->receivedAtHandOn = sim->received_.size();
        return true;
    }

private:
    SimStack& stack_;
    platform::CentralManagerDelegate& delegate_;
};

// ---------------------------------------------------------------- service

std::optional<std::vector<std::shared_ptr<platform::Characteristic>>> SimService::characteristics() const {
    // Absent until a discovery has succeeded, even where the script already holds a list.
    if (!discovered_ || !list) return std::nullopt;
    return std::vector<std::shared_ptr<platform::Characteristic>>(list->begin(), list->end());
}

// ---------------------------------------------------------------- peripheral

void SimPeripheral::setQueueCapacity(std::size_t capacity) {
    queueCapacity = capacity;
    // Only a writer that was refused is told: with three chunks queued at a capacity of three,
    // raising it to four posts the event. tellReady() checks the room again, since the capacity
    // may have changed meanwhile.
    if (owedSpace_ && queue_.size() < queueCapacity) {
        stack_.post(0.0, [self = shared_from_this(), epoch = linkEpoch_] {
            if (self->linkEpoch_ == epoch) self->tellReady();
        });
    }
}

// The link is down before this returns. The event checks no epoch, so the loss is reported even if
// a new connection attempt has begun by then.
void SimPeripheral::dropLink(MaybeError error) {
    if (link_ == Link::Disconnected) return;
    loseLink();
    stack_.post(0.0, [self = shared_from_this(), error = std::move(error)] {
        if (auto* delegate = self->stack_.centralDelegate()) {
            delegate->centralManagerDidDisconnectPeripheral(*self->stack_.central_, self, error);
        }
    });
}

// Resets what belongs to one link and tells nobody; callers post the event that fits. received_
// and writesWithResponse_ survive, so writeErrors counts on across a reconnect.
void SimPeripheral::loseLink() {
    link_ = Link::Disconnected;
    ++linkEpoch_;
    queue_.clear();  // queued bytes die with the link
    draining_ = false;
    owedSpace_ = owedDrained_ = false;
    servicesDiscovered_ = false;
    reader_ = nullptr;
}

void SimPeripheral::connectRequested() {
    if (link_ != Link::Disconnected) return;
    link_ = Link::Connecting;
    const auto epoch = ++linkEpoch_;
    // Without an answer the link stays Connecting until something takes it down.
    if (!answersConnect) return;
    stack_.post(stack_.latency, [self = shared_from_this(), epoch] {
        if (self->linkEpoch_ != epoch || self->link_ != Link::Connecting) return;
        auto* delegate = self->stack_.centralDelegate();
        if (self->connectFailure) {
            // Back to Disconnected before the delegate hears, so that it can ask for a new
            // connection from inside the event; connectRequested() ignores any other state.
            self->loseLink();
            if (delegate) {
                // This unwraps the outer optional, which says that the attempt fails; the inner
                // one may still be empty.
                delegate->centralManagerDidFailToConnectPeripheral(*self->stack_.central_, self, *self->connectFailure);
            }
            return;
        }
        self->link_ = Link::Connected;
        if (delegate) delegate->centralManagerDidConnectPeripheral(*self->stack_.central_, self);
    });
}

void SimPeripheral::cancelRequested() {
    if (link_ == Link::Disconnected) return;
    if (cancelTakes > 0.0) {
        // A successful connect keeps the epoch, so a cancel made during the attempt still takes
        // down the link that came up meanwhile. Of two cancels, the second to fire finds the epoch
        // changed and does nothing.
        stack_.post(cancelTakes, [self = shared_from_this(), epoch = linkEpoch_] {
            if (self->linkEpoch_ == epoch) self->dropCancelledLink();
        });
        return;
    }
    dropCancelledLink();
}

void SimPeripheral::dropCancelledLink() {
    if (link_ == Link::Disconnected) return;
    loseLink();
    stack_.post(stack_.latency, [self = shared_from_this()] {
        if (auto* delegate = self->stack_.centralDelegate()) {
            delegate->centralManagerDidDisconnectPeripheral(*self->stack_.central_, self, std::nullopt);
        }
    });
}

void SimPeripheral::discoverServices() {
    stack_.record("discoverServices " + id_);
    if (link_ != Link::Connected) return;
    stack_.post(stack_.latency, [self = shared_from_this(), epoch = linkEpoch_] {
        if (self->linkEpoch_ != epoch) return;
        // A failed discovery is still reported, but leaves services() as it was.
        if (!self->servicesError) self->servicesDiscovered_ = true;
        if (self->delegate_) self->delegate_->peripheralDidDiscoverServices(self, self->servicesError);
    });
}

std::optional<std::vector<std::shared_ptr<platform::Service>>> SimPeripheral::services() const {
    if (!servicesDiscovered_ || !serviceList) return std::nullopt;
    return std::vector<std::shared_ptr<platform::Service>>(serviceList->begin(), serviceList->end());
}

void SimPeripheral::discoverCharacteristics(const std::shared_ptr<platform::Service>& service) {
    stack_.record("discoverCharacteristics " + service->uuid().toString());
    auto sim = std::dynamic_pointer_cast<SimService>(service);
    if (!sim || link_ != Link::Connected) return;
    // The delay belongs to the service, so answers can come out of order: with 0.3 s on the first
    // and 0.001 s on the second, the second is reported first.
    stack_.post(sim->discoveryDelay, [self = shared_from_this(), sim, epoch = linkEpoch_] {
        if (self->linkEpoch_ != epoch) return;
        if (!sim->discoveryError) sim->discovered_ = true;
        if (self->delegate_) {
            self->delegate_->peripheralDidDiscoverCharacteristicsForService(self, sim, sim->discoveryError);
        }
    });
}

std::int64_t SimPeripheral::maximumWriteValueLength(WriteType type) const {
    const bool withResponse = type == WriteType::WithResponse;
    stack_.record(withResponse ? "maximum with response" : "maximum without response", true);
    return withResponse ? maxWithResponse : maxWithoutResponse;
}

void SimPeripheral::writeValue(std::vector<std::uint8_t> value,
                               const std::shared_ptr<platform::Characteristic>& characteristic, WriteType type) {
    const bool withResponse = type == WriteType::WithResponse;
    const std::string uuid = characteristic ? characteristic->uuid().toString() : "?";
    stack_.record("write " + std::to_string(value.size()) + (withResponse ? " with" : " without") + " response");
    stack_.writes_.push_back(Write{stack_.loop_.now(), id_, uuid, type, value});
    // The hook runs before the link is looked at: if it drops the link here, the write stays in
    // writes_ but goes no further.
    if (afterWrite) afterWrite(stack_.writes_.size() - 1);
    if (link_ != Link::Connected) return;
    if (!withResponse) {
        queue_.push_back(std::move(value));
        scheduleDrain();
        return;
    }
    // Counts writes with response made on a live link, answered or not: an entry {2, error}
    // rejects the third. If two entries name the same write, the later one wins.
    const std::size_t index = writesWithResponse_++;
    if (!answersWrites) return;
    MaybeError error;
    for (const auto& [n, e] : writeErrors) {
        if (n == index) error = e;
    }
    stack_.post(stack_.latency, [self = shared_from_this(), characteristic, error, bytes = std::move(value),
                                 epoch = linkEpoch_] {
        if (self->linkEpoch_ != epoch) return;
        // Rejected bytes are not kept; confirmed ones are in received_ before the delegate hears
        // of them.
        if (!error) self->reached(bytes);
        if (self->delegate_) self->delegate_->peripheralDidWriteValueForCharacteristic(self, characteristic, error);
    });
}

void SimPeripheral::reached(const std::vector<std::uint8_t>& bytes) {
    received_.insert(received_.end(), bytes.begin(), bytes.end());
    if (!answers) return;
    auto said = answers(bytes);
    if (said.empty()) return;
    stack_.post(answerDelay, [self = shared_from_this(), said = std::move(said), epoch = linkEpoch_] {
        if (self->linkEpoch_ == epoch) self->say(said);
    });
}

void SimPeripheral::say(std::vector<std::uint8_t> bytes) {
    if (link_ != Link::Connected) return;
    // Bytes without a reader are dropped. The reader is fetched anew for each byte, so losing the
    // link midway, which clears it, ends the delivery.
    for (const std::uint8_t byte : bytes) {
        // A copy: the reader may clear itself while it runs.
        const auto reader = reader_;
        if (reader) reader(byte);
    }
}

bool SimPeripheral::canSendWriteWithoutResponse() const {
    const bool can = link_ == Link::Connected && queue_.size() < queueCapacity;
    stack_.record(can ? "can send: yes" : "can send: no", true);
    // Asking has an effect: a refusal on a live link owes the writer a ready event, which
    // tellReady() pays once there is room.
    if (!can && link_ == Link::Connected) owedSpace_ = true;
    return can;
}

bool SimPeripheral::writesWithoutResponseInFlight() const {
    const bool inFlight = tellsInFlight && !queue_.empty();
    stack_.record(inFlight ? "in flight: yes" : "in flight: no", true);
    if (inFlight) owedDrained_ = true;
    return inFlight;
}

void SimPeripheral::scheduleDrain() {
    // One timer runs at a time, so chunks leave one after another: three queued together at 0.1 s
    // each go after 0.1, 0.2 and 0.3 s.
    if (draining_ || queue_.empty() || !drainEach) return;
    draining_ = true;
    stack_.post(*drainEach, [self = shared_from_this(), epoch = linkEpoch_] {
        // draining_ is left alone here: loseLink() has cleared it, and a newer link may have set
        // it for its own timer.
        if (self->linkEpoch_ != epoch) return;
        self->drained();
    });
}

void SimPeripheral::drained() {
    draining_ = false;
    if (queue_.empty()) return;
    // This refers into the queue, so the chunk is popped after reached() has used it, yet before
    // tellReady(), which must count the freed place. If the delegate writes from inside
    // tellReady(), that write starts the next timer and the last call does nothing.
    const auto& chunk = queue_.front();
    reached(chunk);
    queue_.pop_front();
    tellReady();
    scheduleDrain();
}

void SimPeripheral::tellReady() {
    const bool space = owedSpace_ && queue_.size() < queueCapacity;
    const bool gone = owedDrained_ && queue_.empty();
    if (!space && !gone) return;
    // Both debts are cleared before the call, because the delegate may ask again inside it and be
    // owed a new event.
    if (space) owedSpace_ = false;
    if (gone) owedDrained_ = false;
    if (delegate_) delegate_->peripheralIsReadyToSendWriteWithoutResponse(shared_from_this());
}

// ---------------------------------------------------------------- stack

SimStack::~SimStack() {
    // Nothing is delivered any more. A test's hook may hold its own
    // peripheral; dropping the hooks breaks that cycle.
    for (auto& p : peripherals_) {
        p->delegate_ = nullptr;
        p->afterWrite = nullptr;
    }
}

std::unique_ptr<platform::CentralManager> SimStack::makeCentralManager(platform::CentralManagerDelegate& delegate) {
    auto central = std::make_unique<SimCentral>(*this, delegate);
    // The caller owns the manager; ~SimCentral clears this plain pointer.
    central_ = central.get();
    post(latency, [this] {
        if (auto* d = centralDelegate()) d->centralManagerDidUpdateState(*central_);
    });
    return central;
}

platform::CentralManagerDelegate* SimStack::centralDelegate() const {
    return central_ ? &central_->delegate() : nullptr;
}

void SimStack::changeAdapterState(double at, int state) {
    post(at, [this, state] {
        // Set before the event, as the delegate reads it back through state().
        adapterState = state;
        // Links are left alone: a test drops them itself, before or after.
        if (state != platform::kStatePoweredOn) scanning_ = false;
        if (auto* d = centralDelegate()) d->centralManagerDidUpdateState(*central_);
    });
}

std::shared_ptr<SimPeripheral> SimStack::addPeripheral(const std::optional<std::string>& name, std::string id) {
    // With two peripherals held, a new one with neither id nor name becomes "#3".
    if (id.empty()) id = name.value_or("#" + std::to_string(peripherals_.size() + 1));
    auto p = std::make_shared<SimPeripheral>(*this, std::move(id));
    p->deviceName = name;
    if (name) p->advertisement[platform::kAdvertisementDataLocalNameKey] = *name;
    peripherals_.push_back(p);
    return p;
}

void SimStack::forget(const std::shared_ptr<SimPeripheral>& peripheral) {
    std::erase(peripherals_, peripheral);
}

void SimStack::scan() {
    scanning_ = true;
    // Each scan has its own number: after a stop and a new scan, timers left from the first would
    // otherwise report a peripheral twice.
    const auto epoch = ++scanEpoch_;
    for (const auto& p : peripherals_) {
        std::weak_ptr<SimPeripheral> weak = p;
        post(p->advertiseAfter, [this, weak, epoch] {
            auto peripheral = weak.lock();
            if (!peripheral || !scanning_ || scanEpoch_ != epoch || !peripheral->advertising) return;
            if (auto* d = centralDelegate()) {
                d->centralManagerDidDiscoverPeripheral(*central_, peripheral, peripheral->advertisement, peripheral->rssi);
            }
        });
    }
}

void SimStack::record(std::string text, bool query) { log_.push_back(Request{loop_.now(), std::move(text), query}); }

std::vector<std::string> SimStack::requests() const {
    std::vector<std::string> out;
    for (const auto& r : log_) {
        if (!r.query) out.push_back(r.text);
    }
    return out;
}

std::size_t SimStack::queries(const std::string& prefix) const {
    return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const Request& r) {
        // Matches at the start only: "can send" counts both the yes and the no answers, and an
        // empty prefix counts every question.
        return r.query && r.text.rfind(prefix, 0) == 0;
    }));
}

std::vector<std::size_t> SimStack::chunkSizes() const {
    std::vector<std::size_t> out;
    for (const auto& w : writes_) out.push_back(w.bytes.size());
    return out;
}

}  // namespace quill::sim
