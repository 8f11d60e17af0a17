#pragma once

// The Bluetooth LE central stack as the printer object uses it.
//
// Notes for implementers (every implementation must guarantee these):
// - Every delegate event is delivered on the thread that runs the event loop,
//   and only from inside EventLoop::runSlice, one at a time, never from inside
//   a call the printer object makes. A request therefore never calls back
//   into the delegate before it returns.
// - The first event of a new CentralManager is centralManagerDidUpdateState.
// - Objects handed to the delegate (peripherals, services, characteristics)
//   stay valid for as long as someone holds a shared_ptr to them, even after
//   the stack has forgotten them; queries on a forgotten object answer as
//   "absent"/0/false rather than fail.
// - writeValue with WriteType::WithResponse is answered by exactly one
//   peripheralDidWriteValueForCharacteristic (with or without an error),
//   unless the link goes first.
// - canSendWriteWithoutResponse is true while one more write without response
//   is taken now. After it has answered false, the stack delivers
//   peripheralIsReadyToSendWriteWithoutResponse once it can take more.
// - writesWithoutResponseInFlight is true while bytes handed over without
//   response are not yet known to have left for the peripheral (a stack that
//   only queues them locally). After it has answered true, the stack delivers
//   peripheralIsReadyToSendWriteWithoutResponse once they are known to have
//   gone. A stack that cannot tell answers false.
// - Writes reach the characteristic in the order they were made.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/uuid.h"

namespace quill::platform {

// A failure reported by the stack; description is its human-readable text.
struct Error {
    std::string description;
};
using MaybeError = std::optional<Error>;

// Characteristic property bits.
inline constexpr std::uint32_t kPropertyWriteWithoutResponse = 0x04;
inline constexpr std::uint32_t kPropertyWrite = 0x08;
inline constexpr std::uint32_t kPropertyNotify = 0x10;
inline constexpr std::uint32_t kPropertyIndicate = 0x20;

enum class WriteType : int { WithResponse = 0, WithoutResponse = 1 };

// Adapter states as the central manager reports them.
inline constexpr int kStateUnknown = 0;
inline constexpr int kStateResetting = 1;
inline constexpr int kStateUnsupported = 2;
inline constexpr int kStateUnauthorized = 3;
inline constexpr int kStatePoweredOff = 4;
inline constexpr int kStatePoweredOn = 5;

// Advertisement data: string keys to values of any kind the stack delivers.
using AdvertisementValue = std::variant<std::string, std::int64_t, std::vector<std::uint8_t>, std::vector<Uuid>>;
using AdvertisementData = std::map<std::string, AdvertisementValue>;
inline constexpr const char* kAdvertisementDataLocalNameKey = "kCBAdvDataLocalName";
// The services the device says it offers (std::vector<Uuid>).
inline constexpr const char* kAdvertisementDataServiceUUIDsKey = "kCBAdvDataServiceUUIDs";

class Characteristic {
public:
    virtual ~Characteristic() = default;
    virtual Uuid uuid() const = 0;
    virtual std::uint32_t properties() const = 0;
};

class Service {
public:
    virtual ~Service() = default;
    virtual Uuid uuid() const = 0;
    // In the stack's order; absent until discovered.
    virtual std::optional<std::vector<std::shared_ptr<Characteristic>>> characteristics() const = 0;
};

class Peripheral;

class PeripheralDelegate {
public:
    virtual ~PeripheralDelegate() = default;
    virtual void peripheralDidDiscoverServices(const std::shared_ptr<Peripheral>& peripheral,
                                               const MaybeError& error) = 0;
    virtual void peripheralDidDiscoverCharacteristicsForService(const std::shared_ptr<Peripheral>& peripheral,
                                                                const std::shared_ptr<Service>& service,
                                                                const MaybeError& error) = 0;
    virtual void peripheralDidWriteValueForCharacteristic(const std::shared_ptr<Peripheral>& peripheral,
                                                          const std::shared_ptr<Characteristic>& characteristic,
                                                          const MaybeError& error) = 0;
    virtual void peripheralIsReadyToSendWriteWithoutResponse(const std::shared_ptr<Peripheral>& peripheral) = 0;
};

class Peripheral {
public:
    virtual ~Peripheral() = default;
    virtual std::optional<std::string> name() const = 0;
    // The device's Bluetooth address as "AA:BB:CC:DD:EE:FF" (upper case),
    // where the stack tells it; absent where it does not.
    virtual std::optional<std::string> address() const = 0;
    // Non-owning: the delegate outlives the stack's use of it.
    virtual void setDelegate(PeripheralDelegate* delegate) = 0;
    // All services; peripheralDidDiscoverServices follows.
    virtual void discoverServices() = 0;
    // In the stack's order; absent until discovered.
    virtual std::optional<std::vector<std::shared_ptr<Service>>> services() const = 0;
    // All characteristics of the service; one
    // peripheralDidDiscoverCharacteristicsForService follows for it.
    virtual void discoverCharacteristics(const std::shared_ptr<Service>& service) = 0;
    virtual std::int64_t maximumWriteValueLength(WriteType type) const = 0;
    virtual void writeValue(std::vector<std::uint8_t> value, const std::shared_ptr<Characteristic>& characteristic,
                            WriteType type) = 0;
    virtual bool canSendWriteWithoutResponse() const = 0;
    virtual bool writesWithoutResponseInFlight() const = 0;
    // True while the printer itself has asked for a pause (XOFF): it is
    // alive and full, not lost.
    virtual bool printerPaused() const = 0;
    // Until cleared with an empty function, each byte the printer sends on
    // its data service is offered to `reader` first, in order; the bytes it
    // refuses are read as flow control. So an answer to a query just sent
    // is read as that answer, whatever its value. The reader is called from
    // the loop and may clear itself.
    virtual void readAnswers(std::function<bool(std::uint8_t)> reader) = 0;
};

class CentralManager;

class CentralManagerDelegate {
public:
    virtual ~CentralManagerDelegate() = default;
    virtual void centralManagerDidUpdateState(CentralManager& central) = 0;
    virtual void centralManagerDidDiscoverPeripheral(CentralManager& central,
                                                     const std::shared_ptr<Peripheral>& peripheral,
                                                     const AdvertisementData& advertisementData, int rssi) = 0;
    virtual void centralManagerDidConnectPeripheral(CentralManager& central,
                                                    const std::shared_ptr<Peripheral>& peripheral) = 0;
    virtual void centralManagerDidFailToConnectPeripheral(CentralManager& central,
                                                          const std::shared_ptr<Peripheral>& peripheral,
                                                          const MaybeError& error) = 0;
    virtual void centralManagerDidDisconnectPeripheral(CentralManager& central,
                                                       const std::shared_ptr<Peripheral>& peripheral,
                                                       const MaybeError& error) = 0;
};

// How the run that drops a link ended: one whose job was delivered whole
// (or whose probe was answered) may leave the link to a run waiting for the
// same printer, where the stack shares links between programs.
enum class RunEnd { Failed, Delivered };

class CentralManager {
public:
    virtual ~CentralManager() = default;
    virtual int state() const = 0;
    // No service filter, duplicates not reported; discovery events follow.
    virtual void scanForPeripherals() = 0;
    virtual void stopScan() = 0;
    // A connect or a connect-failure event follows.
    virtual void connectPeripheral(const std::shared_ptr<Peripheral>& peripheral) = 0;
    // Drops the link or abandons the attempt; nothing is awaited by the caller.
    virtual void cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral, RunEnd end) = 0;
    // Every byte of the run's job is at the printer: handed over, and
    // writesWithoutResponseInFlight has answered false. Where the stack
    // shares links between programs and another run waits for the same
    // printer, the link and the printer's turn go to that run now, before
    // this one reports, so that its job starts meanwhile; true if they went.
    // The peripheral is then no longer this run's: its later events, if
    // any, say nothing of this job, and cancelPeripheralConnection is not
    // called for it. A stack that cannot tell bytes in flight answers false.
    virtual bool handOnProvenLink(const std::shared_ptr<Peripheral>& peripheral) = 0;
};

}  // namespace quill::platform
