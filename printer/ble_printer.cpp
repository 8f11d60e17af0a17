#include "printer/ble_printer.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "printer/display_text.h"
#include "printer/name_match.h"

namespace quill::printer {

using platform::AdvertisementData;
using platform::CentralManager;
using platform::MaybeError;
using platform::WriteType;

const platform::Uuid preferredService = platform::Uuid::fromString("49535343-FE7D-4AE5-8FA9-9FAFD205E455").value();
const platform::Uuid preferredCharacteristic =
    platform::Uuid::fromString("49535343-8841-43F4-A8D4-ECBE34729BB3").value();

namespace {

constexpr double kSliceSeconds = 0.05;
constexpr double kGraceSeconds = 0.35;
constexpr double kSettleSeconds = 0.4;
constexpr std::int64_t kChunkFloor = 20;
// A job is begun only if it could be handed over before the deadline at this
// rate (faster than any BLE link moves bytes, so no job that might fit is
// refused) with this margin to spare: one begun too late would be cut at the
// deadline, and a caller retrying it would print its first part twice.
constexpr double kHandOverBytesPerSecond = 200'000.0;
constexpr double kHandOverMarginSeconds = 0.5;
// Once every byte has been handed over, the job may be whole at the printer:
// the deadline then waits this much longer for the proof or the last
// confirmation, rather than report a timeout for a job that printed.
constexpr double kFinalWordSeconds = 2.0;

std::string describe(const MaybeError& error) { return error ? error->description : "unknown error"; }

// The larger of the floor and what the link reports.
std::int64_t chunkLength(std::int64_t reported) { return std::max(reported, kChunkFloor); }

}  // namespace

BLEPrinter::BLEPrinter(platform::Platform& platformHost, platform::Streams& outputStreams, std::string targetText,
                       std::vector<std::uint8_t> bytes, double timeout)
    : BLEPrinter(platformHost, outputStreams, targetFromArgument(targetText), std::move(bytes), RunLimits{timeout, {}}) {}

BLEPrinter::BLEPrinter(platform::Platform& platformHost, platform::Streams& outputStreams, PrinterTarget wanted,
                       std::vector<std::uint8_t> bytes, RunLimits limits)
    : host(platformHost),
      streams(outputStreams),
      locale(localeFromEnvironment()),
      alive(std::make_shared<BLEPrinter*>(this)),
      sought(std::move(wanted)),
      payload(std::move(bytes)),
      deadline(platformHost.loop().wallClock() + limits.timeout),
      stallSeconds(limits.stallSeconds),
      pace(sought.bytesPerSecond) {
    host.lookingFor(sought.address ? "address " + *sought.address : "name " + sought.nameFragment);
    central = host.makeCentralManager(*this);
    std::weak_ptr<BLEPrinter*> self = alive;
    host.loop().onStopRequest([self](int signal) {
        if (auto printer = self.lock()) (*printer)->stopRequested(signal);
    });
}

// Destruction makes no request of the stack; the token's death tells pending
// timers that there is nothing left to act on.
BLEPrinter::~BLEPrinter() = default;

int BLEPrinter::run() {
    while (!completed) {
        const double now = host.loop().wallClock();
        // A printer that asked for a pause is alive and full: its wait (for
        // paper, say) is no stall, and the job is not sent again for it.
        if (lastProgress && peripheral && peripheral->printerPaused()) lastProgress = now;
        const bool timedOut = lastProgress ? !(now < *lastProgress + *stallSeconds)
                                           : !(now < deadline) && !(everyByteHandedOver() && now < deadline + kFinalWordSeconds);
        if (timedOut) {
            finish(2, timedOutMessage());
            break;
        }
        host.loop().runSlice(kSliceSeconds);
    }
    return exitCode;
}

void BLEPrinter::finish(int status, const std::string& message) {
    if (completed) return;
    completed = true;
    exitCode = status;
    // Names and error texts come from the radio and the stack: keep the line one line.
    const std::string line = sanitizeLine(message) + "\n";
    if (status == 0) {
        streams.writeOut(line);
    } else {
        streams.writeErr(line);
    }
    // A link handed on is another run's, in the middle of its job.
    if (peripheral && !handedOn) {
        central->cancelPeripheralConnection(peripheral,
                                            status == 0 ? platform::RunEnd::Delivered : platform::RunEnd::Failed);
    }
}

// A caller ending the run early (Ctrl-C, a supervisor's SIGTERM) gets an
// outcome like any other: the link this run made is dropped, so the printer
// is free for the next job rather than held until it gives up on its own.
void BLEPrinter::stopRequested(int signal) {
    if (completed) return;
    central->stopScan();
    finish(kStatusSignalBase + signal, "Interrupted before the write completed.");
}

// ---------------------------------------------------------------- adapter, scan, link

void BLEPrinter::centralManagerDidUpdateState(CentralManager& manager) {
    const int state = manager.state();
    if (state == platform::kStatePoweredOn) {
        manager.scanForPeripherals();
    } else if (state != platform::kStateUnknown && state != platform::kStateResetting) {
        finish(3, "Bluetooth is unavailable (state " + std::to_string(state) + ").");
    }
}

void BLEPrinter::centralManagerDidDiscoverPeripheral(CentralManager& manager, const PeripheralPtr& found,
                                                     const AdvertisementData& advertisementData, int /*rssi*/) {
    std::string resolved;
    if (auto name = found->name()) {
        resolved = *name;
    } else if (auto it = advertisementData.find(platform::kAdvertisementDataLocalNameKey);
               it != advertisementData.end()) {
        if (const auto* text = std::get_if<std::string>(&it->second)) resolved = *text;
    }
    if (!matches(*found, resolved)) return;

    manager.stopScan();
    peripheral = found;
    found->setDelegate(this);
    manager.connectPeripheral(found);
}

std::string BLEPrinter::timedOutMessage() const { return "Timed out finding or writing to " + sought.label + "."; }

bool BLEPrinter::matches(const platform::Peripheral& found, const std::string& resolvedName) const {
    if (sought.address && found.address() == sought.address) return true;
    const std::string& fragment = sought.nameFragment;
    return !fragment.empty() &&
           (nameContains(resolvedName, fragment, locale) || nameContains(fragment, resolvedName, locale));
}

void BLEPrinter::centralManagerDidConnectPeripheral(CentralManager& /*manager*/, const PeripheralPtr& connected) {
    connected->discoverServices();
}

void BLEPrinter::centralManagerDidFailToConnectPeripheral(CentralManager& /*manager*/, const PeripheralPtr& failed,
                                                          const MaybeError& error) {
    finish(4, "Could not connect to " + displayName(*failed) + ": " + describe(error));
}

void BLEPrinter::centralManagerDidDisconnectPeripheral(CentralManager& /*manager*/, const PeripheralPtr& /*lost*/,
                                                       const MaybeError& error) {
    // Once handed on, the link is another run's: its loss says nothing of
    // this job, which was at the printer before.
    if (completed || handedOn) return;
    // Lost while asked after the job: its bytes were at the printer, as
    // they would be called without the question.
    if (statusStep == StatusStep::AfterJob) {
        finish(0, printedLine);
        return;
    }
    finish(5, "Printer disconnected before the write completed: " + describe(error));
}

// ---------------------------------------------------------------- services and characteristics

void BLEPrinter::peripheralDidDiscoverServices(const PeripheralPtr& reporter, const MaybeError& error) {
    if (error) {
        finish(6, "Service discovery failed: " + error->description);
        return;
    }
    const auto services = reporter->services();
    if (!services) {
        finish(6, "Printer exposed no Bluetooth services.");
        return;
    }
    for (const auto& service : *services) reporter->discoverCharacteristics(service);
}

void BLEPrinter::peripheralDidDiscoverCharacteristicsForService(const PeripheralPtr& reporter,
                                                                const std::shared_ptr<platform::Service>& service,
                                                                const MaybeError& error) {
    if (error) {
        finish(7, "Characteristic discovery failed: " + error->description);
        return;
    }
    if (writable) return;
    const auto characteristics = service->characteristics();
    if (!characteristics) return;

    auto writes = [](const CharacteristicPtr& c) { return (c->properties() & platform::kPropertyWrite) != 0; };
    if (service->uuid() == preferredService) {
        auto preferred = std::find_if(characteristics->begin(), characteristics->end(), [&](const auto& c) {
            return c->uuid() == preferredCharacteristic && writes(c);
        });
        if (preferred != characteristics->end()) {
            writable = *preferred;
            beginWrite(reporter, writable);
            return;
        }
    }
    auto candidate = std::find_if(characteristics->begin(), characteristics->end(), writes);
    if (candidate == characteristics->end()) return;

    // A preferred characteristic reported during the grace wins over this one.
    std::weak_ptr<BLEPrinter*> self = alive;
    std::weak_ptr<platform::Peripheral> weakPeripheral = reporter;
    std::weak_ptr<platform::Characteristic> weakCandidate = *candidate;
    host.loop().after(kGraceSeconds, [self, weakPeripheral, weakCandidate] {
        auto printer = self.lock();
        if (!printer) return;
        (*printer)->graceElapsed(weakPeripheral.lock(), weakCandidate.lock());
    });
}

void BLEPrinter::graceElapsed(const PeripheralPtr& target, const CharacteristicPtr& candidate) {
    if (completed || writable || !target || !candidate) return;
    writable = candidate;
    beginWrite(target, writable);
}

// ---------------------------------------------------------------- the writes

std::string BLEPrinter::displayName(const platform::Peripheral& target) const {
    return target.name().value_or(sought.label);
}

void BLEPrinter::beginWrite(const PeripheralPtr& target, const CharacteristicPtr& characteristic) {
    if (payload.empty()) {
        finish(0, "BLE printer ready: " + displayName(*target) + " via " + characteristic->uuid().toString() + ".");
        return;
    }
    const double left = deadline - host.loop().wallClock();
    const double handOverRate = std::min(kHandOverBytesPerSecond, pace.value_or(kHandOverBytesPerSecond));
    if (!stallSeconds && left < kHandOverMarginSeconds + static_cast<double>(payload.size()) / handOverRate) {
        finish(2, timedOutMessage());
        return;
    }
    writeWithoutResponse = (characteristic->properties() & platform::kPropertyWriteWithoutResponse) != 0;
    if (statusLanguage && !statusSilent) {
        askPrinter(StatusStep::BeforeJob);
        return;
    }
    sendPayload(target, characteristic);
}

void BLEPrinter::sendPayload(const PeripheralPtr& target, const CharacteristicPtr& characteristic) {
    statusStep = StatusStep::None;
    sending = true;
    offset = 0;
    settleTimerSet = false;
    pacedFrom = host.loop().wallClock();
    progressed();
    writeNext(target, characteristic);
}

void BLEPrinter::writeNext(const PeripheralPtr& target, const CharacteristicPtr& characteristic) {
    // Once the run has told its caller how it ended, no further byte goes to
    // the printer: a late choice or confirmation would print part of a job
    // the caller was told had failed.
    // Nor does any before the job is begun, or while the printer is asked
    // for its state.
    if (completed || !sending || statusStep != StatusStep::None) return;
    const auto count = static_cast<std::int64_t>(payload.size());
    if (offset >= count) {
        if (!writeWithoutResponse) {
            printed("BLE write confirmed by " + displayName(*target) + " via " + characteristic->uuid().toString() +
                    ".");
            return;
        }
        // Every byte proven at the printer: a run waiting for it may begin
        // its job while the settle delay runs here.
        // Not where the printer is to be asked after the job: the question
        // needs the link.
        const bool asksAfter = statusLanguage && !statusSilent;
        if (!handedOn && !asksAfter && !target->writesWithoutResponseInFlight())
            handedOn = central->handOnProvenLink(target);
        // Asking whether bytes are in flight has the stack tell this run
        // again once they are out, which comes back here: while a settle
        // delay runs, that one looks when it ends (and a later readiness
        // settles anew). A timer still pending when the run ends holds the
        // peripheral only weakly, so that nothing it owns outlives the loop.
        if (settleTimerSet) return;
        settleTimerSet = true;
        std::weak_ptr<BLEPrinter*> self = alive;
        std::weak_ptr<platform::Peripheral> weakTarget = target;
        std::weak_ptr<platform::Characteristic> weakCharacteristic = characteristic;
        host.loop().after(kSettleSeconds, [self, weakTarget, weakCharacteristic] {
            auto printer = self.lock();
            if (!printer) return;
            (*printer)->settleTimerSet = false;
            auto settled = weakTarget.lock();
            auto written = weakCharacteristic.lock();
            if (settled && written) (*printer)->settleElapsed(settled, written);
        });
        return;
    }

    // Chunks are copied out of the payload; subtracting keeps a huge reported
    // maximum from overflowing the end offset.
    auto chunkEnd = [&](std::int64_t length) { return offset + std::min(length, count - offset); };
    auto chunk = [&](std::int64_t end) {
        return std::vector<std::uint8_t>(payload.begin() + offset, payload.begin() + end);
    };

    if (heldByPace(target, characteristic)) return;
    if (!writeWithoutResponse) {
        const auto end = chunkEnd(chunkLength(target->maximumWriteValueLength(WriteType::WithResponse)));
        target->writeValue(chunk(end), characteristic, WriteType::WithResponse);
        offset = end;
        progressed();
        return;
    }

    const auto length = chunkLength(target->maximumWriteValueLength(WriteType::WithoutResponse));
    const auto before = offset;
    while (offset < count) {
        if (!target->canSendWriteWithoutResponse() || (offset > before && heldByPace(target, characteristic))) break;
        const auto end = chunkEnd(length);
        target->writeValue(chunk(end), characteristic, WriteType::WithoutResponse);
        offset = end;
    }
    // A readiness event that found no room moved nothing.
    if (offset > before) progressed();
    if (offset >= count) writeNext(target, characteristic);
}

bool BLEPrinter::heldByPace(const PeripheralPtr& target, const CharacteristicPtr& characteristic) {
    if (!pace) return false;
    if (paceTimerSet) return true;
    const double due = pacedFrom + static_cast<double>(offset) / *pace;
    // Within a millisecond counts as due: a timer for less may fire with the
    // clock not yet there.
    const double wait = due - host.loop().wallClock();
    if (wait < 1e-3) return false;
    paceTimerSet = true;
    std::weak_ptr<BLEPrinter*> self = alive;
    std::weak_ptr<platform::Peripheral> weakTarget = target;
    std::weak_ptr<platform::Characteristic> weakCharacteristic = characteristic;
    host.loop().after(wait, [self, weakTarget, weakCharacteristic] {
        auto printer = self.lock();
        auto linked = weakTarget.lock();
        auto chosen = weakCharacteristic.lock();
        if (!printer) return;
        (*printer)->paceTimerSet = false;
        if (linked && chosen) (*printer)->writeNext(linked, chosen);
    });
    return true;
}

void BLEPrinter::progressed() {
    if (stallSeconds) lastProgress = host.loop().wallClock();
    if (offset > offsetTold && handedOverListener) {
        offsetTold = offset;
        handedOverListener(offset);
    }
}

bool BLEPrinter::everyByteHandedOver() const {
    return sending && offset >= static_cast<std::int64_t>(payload.size());
}

void BLEPrinter::settleElapsed(const PeripheralPtr& target, const CharacteristicPtr& characteristic) {
    // Bytes still queued on the host are not yet the printer's: reporting
    // them accepted would turn a job lost with the link into a success. The
    // stack says when they have gone, and that readiness settles anew.
    if (completed || statusStep != StatusStep::None || !everyByteHandedOver() ||
        target->writesWithoutResponseInFlight())
        return;
    printed("BLE write accepted by " + displayName(*target) + " via " + characteristic->uuid().toString() + ".");
}

void BLEPrinter::peripheralDidWriteValueForCharacteristic(const PeripheralPtr& reporter,
                                                          const CharacteristicPtr& characteristic,
                                                          const MaybeError& error) {
    if (handedOn) return;
    // With response, the job's writes and the queries never overlap: this
    // is the query's answer. A refused query is a printer that does not
    // answer.
    if (queryWritesInFlight > 0) {
        --queryWritesInFlight;
        if (error && answer && !statusSilent) goOnUnheard();
        return;
    }
    if (error) {
        finish(8, "Bluetooth printer rejected the write: " + error->description);
        return;
    }
    progressed();
    writeNext(reporter, characteristic);
}

// ---------------------------------------------------------------- the printer's state

void BLEPrinter::askStatus(drivers::StatusLanguage language,
                           std::function<void(const drivers::PrinterCondition&)> listener) {
    statusLanguage = language;
    statusListener = std::move(listener);
}

void BLEPrinter::printed(const std::string& line) {
    if (!statusLanguage || statusSilent) {
        finish(0, line);
        return;
    }
    printedLine = line;
    askPrinter(StatusStep::AfterJob);
}

// The query is a write of its own, between whole jobs (inside a job's
// commands its bytes would be read as their data), of the job's own type:
// once a stack has handed out the characteristic's write channel for
// writes without response (BlueZ's AcquireWrite), it refuses writes with
// response to it. Only one with response is confirmed.
void BLEPrinter::askPrinter(StatusStep step) {
    if (completed || !peripheral || !writable) return;
    statusStep = step;
    answer.emplace(*statusLanguage);
    const std::uint64_t number = ++queryNumber;
    listenToPrinter();
    std::vector<std::uint8_t> query;
    if (step == StatusStep::AfterJob && automaticStatusOn) {
        // In turn behind the job's last command, so the whole job was heard.
        query = drivers::automaticStatus(false);
        automaticStatusOn = false;
    }
    const auto asked = drivers::statusQuery(*statusLanguage);
    query.insert(query.end(), asked.begin(), asked.end());
    writeStatusCommand(std::move(query));
    std::weak_ptr<BLEPrinter*> self = alive;
    host.loop().after(kStatusAnswerSeconds, [self, number] {
        if (auto printer = self.lock()) (*printer)->statusTimeUp(number);
    });
}

void BLEPrinter::writeStatusCommand(std::vector<std::uint8_t> bytes) {
    if (!writeWithoutResponse) ++queryWritesInFlight;
    peripheral->writeValue(std::move(bytes), writable,
                           writeWithoutResponse ? WriteType::WithoutResponse : WriteType::WithResponse);
}

void BLEPrinter::listenToPrinter() {
    std::weak_ptr<BLEPrinter*> self = alive;
    peripheral->readAnswers([self](std::uint8_t byte) {
        auto printer = self.lock();
        return printer && (*printer)->answerByte(byte);
    });
}

bool BLEPrinter::answerByte(std::uint8_t byte) {
    if (automatic && automatic->take(byte)) {
        if (automatic->reportComplete()) {
            std::weak_ptr<BLEPrinter*> self = alive;
            host.loop().after(0, [self, condition = automatic->condition()] {
                if (auto printer = self.lock()) (*printer)->heardCondition(condition);
            });
        }
        return true;
    }
    if (!answer || answer->complete() || !answer->take(byte)) return false;
    if (answer->complete()) {
        // Acted on from the loop, not from inside the stack's delivery.
        std::weak_ptr<BLEPrinter*> self = alive;
        host.loop().after(0, [self, number = queryNumber] {
            if (auto printer = self.lock()) (*printer)->statusAnswered(number);
        });
    }
    return true;
}

void BLEPrinter::statusAnswered(std::uint64_t number) {
    if (completed || number != queryNumber || !answer || !answer->complete()) return;
    const drivers::PrinterCondition condition = answer->condition();
    endQuery();
    heardCondition(condition);
    if (condition.canPrint()) {
        goOnAfterStatus();
        return;
    }
    std::weak_ptr<BLEPrinter*> self = alive;
    host.loop().after(kStatusPollSeconds, [self, number] {
        auto printer = self.lock();
        if (!printer || (*printer)->queryNumber != number) return;
        (*printer)->askPrinter((*printer)->statusStep);
    });
}

void BLEPrinter::heardCondition(const drivers::PrinterCondition& condition) {
    if (completed) return;
    if (condition != conditionTold) {
        conditionTold = condition;
        if (statusListener) statusListener(condition);
    }
    // A printer that reports is alive however long it waits for paper: the
    // job waits with it rather than being taken for lost.
    if (!condition.canPrint() && stallSeconds) lastProgress = host.loop().wallClock();
}

// Silent for the whole bound (or an answer cut short): the printer does not
// report its state, and the job goes as it would to any such printer.
void BLEPrinter::statusTimeUp(std::uint64_t number) {
    if (completed || number != queryNumber || !answer) return;
    goOnUnheard();
}

void BLEPrinter::endQuery() {
    answer.reset();
    if (peripheral && !automatic) peripheral->readAnswers(nullptr);
}

void BLEPrinter::goOnUnheard() {
    statusSilent = true;
    endQuery();
    goOnAfterStatus();
}

void BLEPrinter::goOnAfterStatus() {
    const StatusStep step = std::exchange(statusStep, StatusStep::None);
    if (step == StatusStep::BeforeJob) {
        if (*statusLanguage == drivers::StatusLanguage::EscPos && !statusSilent && !automatic) {
            // It answered, so it speaks ESC/POS status: from here it tells
            // of itself, in turn before the job's first byte.
            automatic.emplace();
            automaticStatusOn = true;
            listenToPrinter();
            writeStatusCommand(drivers::automaticStatus(true));
        }
        sendPayload(peripheral, writable);
    } else if (step == StatusStep::AfterJob) {
        finish(0, printedLine);
    }
}

void BLEPrinter::peripheralIsReadyToSendWriteWithoutResponse(const PeripheralPtr& reporter) {
    if (writable) writeNext(reporter, writable);
}

}  // namespace quill::printer
