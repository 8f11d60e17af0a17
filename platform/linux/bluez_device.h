#pragma once

// A device as a peripheral. Its members are defined by concern:
// bluez_device.cpp (the link), bluez_gatt.cpp (service discovery, value
// length), bluez_writes.cpp (writes, their proof and the printer's
// credits), bluez_hearing.cpp (what the printer sends back).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <systemd/sd-bus.h>

#include "platform/bluetooth.h"
#include "platform/linux/credit_gate.h"
#include "platform/linux/le_link.h"
#include "platform/linux/proof_window.h"
#include "platform/linux/write_channel.h"
#include "platform/linux/xon_gate.h"

namespace quill::platform::linux_host {

class Core;
class BluezCharacteristic;

class BluezPeripheral final : public Peripheral, public std::enable_shared_from_this<BluezPeripheral> {
public:
    BluezPeripheral(std::weak_ptr<Core> core, std::string path) : core_(std::move(core)), path_(std::move(path)) {}

    std::optional<std::string> name() const override;
    std::optional<std::string> address() const override;
    void setDelegate(PeripheralDelegate* delegate) override { delegate_ = delegate; }
    void discoverServices() override;
    std::optional<std::vector<std::shared_ptr<Service>>> services() const override { return services_; }
    void discoverCharacteristics(const std::shared_ptr<Service>& service) override;
    std::int64_t maximumWriteValueLength(WriteType type) const override;
    void writeValue(std::vector<std::uint8_t> value, const std::shared_ptr<Characteristic>& characteristic,
                    WriteType type) override;
    bool canSendWriteWithoutResponse() const override;
    bool writesWithoutResponseInFlight() const override;
    // Paused: it said XOFF, or it granted credits and has none left to give:
    // either way it is full, and the link that says so is alive.
    bool printerPaused() const override {
        return connected && (!flow_.admits() ||
                             (credits_.phase() == CreditGate::Phase::Granted && !credits_.admits()));
    }
    void readAnswers(std::function<bool(std::uint8_t)> reader) override { answerReader_ = std::move(reader); }

    const std::string& path() const { return path_; }

    // Link bookkeeping, driven by the central.
    bool connecting = false;
    bool lockPending = false;  // waiting for another run's turn to end
    bool adoptPending = false;  // linked already; waiting to see if it stays
    bool borrowedLink = false;  // another client's link, used as it was
    bool handedOn = false;  // left to the run after, its job proven; no longer this run's
    bool connected = false;  // the connect event has been delivered
    bool servicesRequested = false;
    bool discovered = false;  // reported during the present scan
    // The link being made through the kernel, while its request is pending;
    // the count of requests made, to tell a timer's own request from a later one.
    std::unique_ptr<LeLinkRequest> leLinkRequest;
    std::uint64_t leLinkRequests = 0;

    void deliverServices();
    void linkGone();
    // The link is another run's from now on: nothing more is asked of it,
    // and its changes are not this run's events.
    void handOn();
    // The characteristic whose write channel is open, if one is.
    const std::string* openChannel() const;
    // Closes the write channel, if one is open.
    void releaseChannel();
    // A notification (a new Value) of one of this device's characteristics.
    void characteristicNotified(const std::string& path, const std::vector<std::uint8_t>& value);

private:
    friend class Core;
    // Hands the device's services, as the mirror holds them, to the delegate.
    void listServices();
    bool windowOpen() const;
    // WriteValue and ReadValue calls awaiting their reply are at the limit.
    bool callsAtLimit() const;
    std::uint64_t chunkBytes() const;
    void scheduleProof();
    void askProof();
    void proofAnswered(const sd_bus_error* error, std::uint64_t cover);
    void commandAnswered(const sd_bus_error* error);
    // One write without response as a WriteValue call.
    void sendCommand(std::vector<std::uint8_t> value);
    // Hands one write without response to bluetoothd, by the channel or a call.
    void dispatchCommand(std::vector<std::uint8_t> value);
    // Asks the printer for credits where the written characteristic's
    // service offers them (platform/linux/credit_gate.h).
    void askCredits(const BluezCharacteristic& target);
    void creditsAnswered(const sd_bus_error* error);
    // Enables the notifications of the written characteristic's service,
    // once per link, without waiting for them.
    void listen(const BluezCharacteristic& target);
    // Everything the printer sends on its data service.
    void printerSaid(std::span<const std::uint8_t> value);
    // The printer's flow control lets one more Write Command go: a credit
    // is held (or none are used) and it has not said XOFF.
    bool printerAdmits() const { return credits_.admits() && flow_.admits(); }
    // Sends the writes the printer held back, as far as it lets them go.
    void releaseHeld();
    // One write with response as a WriteValue call.
    void sendRequest(std::vector<std::uint8_t> value, const std::shared_ptr<Characteristic>& characteristic);
    void acquireChannel(const BluezCharacteristic& target);
    void channelAcquired(sd_bus_message* reply, const sd_bus_error* error);
    void channelBroken(std::string reason);
    // Ends the job as rejected, once: bytes were lost on the host.
    void writesFailed(std::string text);
    void maybeReady();
    // Forgets the writes' bookkeeping of a link that is gone.
    void writesLinkGone();
    // Posts a delegate event for this peripheral.
    void deliver(std::function<void(BluezPeripheral&)> event);

    std::weak_ptr<Core> core_;
    std::string path_;
    PeripheralDelegate* delegate_ = nullptr;
    std::optional<std::vector<std::shared_ptr<Service>>> services_;

    // Writes without response: bytes handed to bluetoothd and proven sent by
    // reads behind them, and WriteValue calls awaiting their reply.
    ProofWindow window_;
    int outstandingCommands_ = 0;
    std::uint64_t linkNumber_ = 0;  // answers from an older link prove nothing
    bool proofScheduled_ = false;
    bool proofRetryPending_ = false;
    bool pingOnItsWay_ = false;  // asks whether bluetoothd has queued the proof
    bool commandFailed_ = false;
    std::string commandPath_;
    std::shared_ptr<Characteristic> commandCharacteristic_;
    // Writes without response go through the characteristic's write channel
    // when bluetoothd hands one out, else as one WriteValue call each.
    // While the channel is asked for, writes wait here.
    enum class ChannelState { Unasked, Acquiring, Open, Unavailable };
    ChannelState channelState_ = ChannelState::Unasked;
    std::unique_ptr<WriteChannel> channel_;
    std::string channelPath_;  // the characteristic it was asked for
    std::vector<std::vector<std::uint8_t>> heldForChannel_;
    // The printer's credits for Write Commands, and the control point that
    // grants them; its XON/XOFF, and the characteristics it is heard on.
    // Write Commands wait here while credits are asked for or none is held,
    // or while the printer has said XOFF; writes with response while it
    // has said XOFF.
    CreditGate credits_;
    std::string creditPointPath_;
    XonGate flow_;
    bool listening_ = false;
    std::vector<std::string> heardPaths_;
    std::function<bool(std::uint8_t)> answerReader_;
    std::vector<std::vector<std::uint8_t>> heldByPrinter_;
    std::vector<std::pair<std::vector<std::uint8_t>, std::shared_ptr<Characteristic>>> heldRequests_;
    mutable bool toldNotReady_ = false;
    mutable bool toldInFlight_ = false;
};

}  // namespace quill::platform::linux_host
