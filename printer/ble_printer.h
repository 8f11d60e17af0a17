#pragma once

// The printer object: carries one run from adapter power-up to its single
// outcome (an exit status and one line on one standard stream).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drivers/printer_status.h"
#include "platform/bluetooth.h"
#include "platform/loop.h"
#include "platform/platform.h"
#include "platform/uuid.h"
#include "printer/printer_target.h"

namespace quill::printer {

inline constexpr double kDefaultTimeout = 15.0;
// A run ended by a stop signal exits with this plus the signal's number, as
// a shell reports a process that signal ended.
inline constexpr int kStatusSignalBase = 128;

// The transparent-UART service and its data characteristic: taken at once
// when offered with the write property.
extern const platform::Uuid preferredService;
extern const platform::Uuid preferredCharacteristic;

// How long a run may take. The command line's runs have a fixed deadline.
// A spooled job may need far longer than that on a slow link: with
// `stallSeconds` set, the fixed deadline holds only until the first byte is
// handed over, and from then on the run lasts while bytes keep moving,
// ending with status 2 once none has moved for that long.
struct RunLimits {
    double timeout = kDefaultTimeout;
    std::optional<double> stallSeconds;
};

// A printer asked for its state answers within this or is taken for one
// that never answers, for the rest of the link: several round trips of a
// slow link, and what a job pays at its start on a printer that says nothing.
inline constexpr double kStatusAnswerSeconds = 0.5;
// A printer that cannot print is asked again this often.
inline constexpr double kStatusPollSeconds = 1.0;

class BLEPrinter final : public platform::CentralManagerDelegate, public platform::PeripheralDelegate {
public:
    // The deadline is fixed here (wall clock now + timeout), and the central
    // manager is created; no event is handled before run().
    BLEPrinter(platform::Platform& host, platform::Streams& streams, std::string target,
               std::vector<std::uint8_t> bytes, double timeout = kDefaultTimeout);
    BLEPrinter(platform::Platform& host, platform::Streams& streams, PrinterTarget target,
               std::vector<std::uint8_t> bytes, RunLimits limits);
    BLEPrinter(const BLEPrinter&) = delete;
    BLEPrinter& operator=(const BLEPrinter&) = delete;
    ~BLEPrinter() override;

    // Lets the loop run in short slices until an outcome is recorded or the
    // deadline passes; returns the outcome's status (0, 2 to 8, or 128 plus
    // the number of a stop signal).
    int run();

    // Bytes of the payload handed to the stack so far: past 0, part of the
    // job may have reached the printer.
    std::int64_t bytesHandedOver() const { return offset; }
    // Called with bytesHandedOver() each time it grows: first as the job's
    // first byte goes, once the printer has been reached.
    void onHandedOver(std::function<void(std::int64_t)> listener) { handedOverListener = std::move(listener); }
    // For a spooled run whose driver knows the printer's language: the
    // printer is asked for its state before the job's first byte, and after
    // its last, before the job is called printed. While it reports that it
    // cannot print (out of paper, cover open), the link is kept, it is asked
    // again each kStatusPollSeconds and the job waits. `listener` hears each
    // answer that differs from the one before. Before run().
    void askStatus(drivers::StatusLanguage language, std::function<void(const drivers::PrinterCondition&)> listener);

    // Adapter state, scanning and the link.
    void centralManagerDidUpdateState(platform::CentralManager& manager) override;
    void centralManagerDidDiscoverPeripheral(platform::CentralManager& manager,
                                             const std::shared_ptr<platform::Peripheral>& found,
                                             const platform::AdvertisementData& advertisementData,
                                             int rssi) override;
    void centralManagerDidConnectPeripheral(platform::CentralManager& manager,
                                            const std::shared_ptr<platform::Peripheral>& connected) override;
    void centralManagerDidFailToConnectPeripheral(platform::CentralManager& manager,
                                                  const std::shared_ptr<platform::Peripheral>& failed,
                                                  const platform::MaybeError& error) override;
    void centralManagerDidDisconnectPeripheral(platform::CentralManager& manager,
                                               const std::shared_ptr<platform::Peripheral>& lost,
                                               const platform::MaybeError& error) override;

    // Services and characteristics.
    void peripheralDidDiscoverServices(const std::shared_ptr<platform::Peripheral>& reporter,
                                       const platform::MaybeError& error) override;
    void peripheralDidDiscoverCharacteristicsForService(const std::shared_ptr<platform::Peripheral>& reporter,
                                                        const std::shared_ptr<platform::Service>& service,
                                                        const platform::MaybeError& error) override;

    // The writes.
    void peripheralDidWriteValueForCharacteristic(const std::shared_ptr<platform::Peripheral>& reporter,
                                                  const std::shared_ptr<platform::Characteristic>& characteristic,
                                                  const platform::MaybeError& error) override;
    void peripheralIsReadyToSendWriteWithoutResponse(const std::shared_ptr<platform::Peripheral>& reporter) override;

private:
    using PeripheralPtr = std::shared_ptr<platform::Peripheral>;
    using CharacteristicPtr = std::shared_ptr<platform::Characteristic>;

    // Records the first outcome, writes its line and drops the link; later
    // calls do nothing.
    void finish(int status, const std::string& message);
    void stopRequested(int signal);
    void beginWrite(const PeripheralPtr& target, const CharacteristicPtr& characteristic);
    void writeNext(const PeripheralPtr& target, const CharacteristicPtr& characteristic);
    void settleElapsed(const PeripheralPtr& target, const CharacteristicPtr& characteristic);
    // The whole payload is with the stack: what is left is its final word.
    bool everyByteHandedOver() const;
    void graceElapsed(const PeripheralPtr& target, const CharacteristicPtr& candidate);
    std::string timedOutMessage() const;
    bool matches(const platform::Peripheral& found, const std::string& resolvedName) const;
    void progressed();
    // Paced: whether the next chunk must wait, with a timer set to write it.
    bool heldByPace(const PeripheralPtr& target, const CharacteristicPtr& characteristic);
    // The status queries: where in the job the run asks, and what it does
    // once the printer answers that it can print or stays silent.
    enum class StatusStep { None, BeforeJob, AfterJob };
    void askPrinter(StatusStep step);
    // A query or a switch of the printer's own reports, as a write of the
    // job's type; with response, its confirmation is told from the job's.
    void writeStatusCommand(std::vector<std::uint8_t> bytes);
    // The printer's bytes go to answerByte first, its flow control after.
    void listenToPrinter();
    bool answerByte(std::uint8_t byte);
    void statusAnswered(std::uint64_t number);
    void statusTimeUp(std::uint64_t number);
    void goOnAfterStatus();
    // Whatever the printer reported, asked or of its own accord.
    void heardCondition(const drivers::PrinterCondition& condition);
    // The query is over: its answer, if any, read; nothing more is.
    void endQuery();
    // The printer does not answer: it is not asked again on this link, and
    // the run goes on as it would without asking.
    void goOnUnheard();
    // Hands the job over from its first byte.
    void sendPayload(const PeripheralPtr& target, const CharacteristicPtr& characteristic);
    // Every byte is at the printer: the job is called printed with `line`,
    // once the printer, where asked, reports that it can print.
    void printed(const std::string& line);
    // The name a message shows: the peripheral's own, else the target name.
    std::string displayName(const platform::Peripheral& target) const;

    platform::Platform& host;
    platform::Streams& streams;
    std::string locale;
    // Timers hold weak references to this token; it dies with the object.
    std::shared_ptr<BLEPrinter*> alive;

    std::unique_ptr<platform::CentralManager> central;
    PeripheralPtr peripheral;
    CharacteristicPtr writable;
    // The job's first byte is on its way: sending the payload has begun.
    bool sending = false;
    std::int64_t offset = 0;
    bool writeWithoutResponse = false;
    bool completed = false;
    int exitCode = 1;
    const PrinterTarget sought;
    const std::vector<std::uint8_t> payload;
    const double deadline;
    const std::optional<double> stallSeconds;
    // When a byte last moved (handed over or confirmed), with stallSeconds.
    std::optional<double> lastProgress;
    const std::optional<double> pace;
    // Paced: when the first chunk went, and whether a timer waits for the next.
    double pacedFrom = 0;
    bool paceTimerSet = false;
    // The settle delay after the last write without response is under way.
    bool settleTimerSet = false;
    // The link and the printer's turn went to a waiting run once the job
    // was proven at the printer; nothing more of the link is this run's.
    bool handedOn = false;
    std::function<void(std::int64_t)> handedOverListener;
    std::int64_t offsetTold = 0;
    std::optional<drivers::StatusLanguage> statusLanguage;
    std::function<void(const drivers::PrinterCondition&)> statusListener;
    std::optional<drivers::PrinterCondition> conditionTold;
    // The printer left a query unanswered: it is not asked again.
    bool statusSilent = false;
    StatusStep statusStep = StatusStep::None;
    std::optional<drivers::StatusAnswer> answer;
    // ESC/POS printers that answered are told to report changes of their
    // own while the job is part-way (automatic status back), and told to
    // stop once it is at the printer; what they report is read until the
    // run ends.
    std::optional<drivers::AutomaticStatus> automatic;
    bool automaticStatusOn = false;
    // Numbers the queries, so that a timer or an answer meant for an
    // earlier one does nothing.
    std::uint64_t queryNumber = 0;
    int queryWritesInFlight = 0;
    std::string printedLine;
};

}  // namespace quill::printer
