#pragma once

// A device as a peripheral. Its members are defined by concern:
// bluez_device.cpp (the link), bluez_gatt.cpp (service discovery, value
// length), bluez_writes.cpp (writes and their proof).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

#include "platform/bluetooth.h"

namespace quill::platform::linux_host {

class Core;

class BluezPeripheral final : public Peripheral, public std::enable_shared_from_this<BluezPeripheral> {
public:
    BluezPeripheral(std::weak_ptr<Core> core, std::string path) : core_(std::move(core)), path_(std::move(path)) {}

    std::optional<std::string> name() const override;
    void setDelegate(PeripheralDelegate* delegate) override { delegate_ = delegate; }
    void discoverServices() override;
    std::optional<std::vector<std::shared_ptr<Service>>> services() const override { return services_; }
    void discoverCharacteristics(const std::shared_ptr<Service>& service) override;
    std::int64_t maximumWriteValueLength(WriteType type) const override;
    void writeValue(std::vector<std::uint8_t> value, const std::shared_ptr<Characteristic>& characteristic,
                    WriteType type) override;
    bool canSendWriteWithoutResponse() const override;
    bool writesWithoutResponseInFlight() const override;

    const std::string& path() const { return path_; }

    // Link bookkeeping, driven by the central.
    bool connecting = false;
    bool lockPending = false;  // waiting for another run's turn to end
    bool adoptPending = false;  // linked already; waiting to see if it stays
    bool borrowedLink = false;  // another client's link, used as it was
    bool connected = false;  // the connect event has been delivered
    bool servicesRequested = false;
    bool discovered = false;  // reported during the present scan

    void deliverServices();
    void linkGone();

private:
    friend class Core;
    // Hands the device's services, as the mirror holds them, to the delegate.
    void listServices();
    bool windowOpen() const;
    void issueBarrier();
    void barrierAnswered(const sd_bus_error* error);
    void commandAnswered(const sd_bus_error* error);
    void maybeReady();
    // Posts a delegate event for this peripheral.
    void deliver(std::function<void(BluezPeripheral&)> event);

    std::weak_ptr<Core> core_;
    std::string path_;
    PeripheralDelegate* delegate_ = nullptr;
    std::optional<std::vector<std::shared_ptr<Service>>> services_;

    // Writes without response: bytes handed to bluetoothd, bytes proven sent
    // by a round trip behind them, WriteValue calls awaiting their reply.
    std::uint64_t sentBytes_ = 0;
    std::uint64_t provenBytes_ = 0;
    int outstandingCommands_ = 0;
    bool barrierInFlight_ = false;
    bool barrierRetryPending_ = false;
    std::uint64_t barrierCover_ = 0;
    bool commandFailed_ = false;
    std::string commandPath_;
    std::shared_ptr<Characteristic> commandCharacteristic_;
    mutable bool toldNotReady_ = false;
    mutable bool toldInFlight_ = false;
};

}  // namespace quill::platform::linux_host
