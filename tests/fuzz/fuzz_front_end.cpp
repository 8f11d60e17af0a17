// The whole front end on arbitrary argument lists, payload files and printers
// of the simulated stack: every run writes exactly one clean line, on the
// stream its status calls for, with a status from the contract.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include "cli/front_end.h"
#include "cli/payload.h"
#include "delivery/job_file.h"
#include "platform/sim/sim_stack.h"
#include "printer/ble_printer.h"
#include "tests/fuzz/base64_encode.h"
#include "tests/captured_streams.h"

namespace {

using quill::platform::Uuid;

// A scratch directory for payload files, made once per process.
const std::filesystem::path& scratch() {
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "quill-fuzz-XXXXXX").string();
        // mkdtemp writes the real name over the X's in place, so from here on pattern holds the
        // directory that was made.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        // The sibling name "missing" is never created here, and the payloads that must fail to
        // open rely on that.
        std::filesystem::create_directory(std::filesystem::path(pattern) / "folder");
        // Past the bound, but sparse: no disk used, and refused before a read.
        std::ofstream(std::filesystem::path(pattern) / "huge.bin").close();
        std::filesystem::resize_file(std::filesystem::path(pattern) / "huge.bin", quill::delivery::kMaxJobBytes + 1);
        return std::filesystem::path(pattern);
    }();
    return dir;
}

// Even a caller that has decided to script an error may get none back, as the first bool drawn can
// still say so.
quill::platform::MaybeError maybeError(FuzzedDataProvider& input) {
    if (!input.ConsumeBool()) return std::nullopt;
    return quill::platform::Error{input.ConsumeRandomLengthString(24)};
}

// Two of the four draws give a fixed UUID and the other two an arbitrary 16-bit one, so known and
// unknown UUIDs mix within one printer.
Uuid pickUuid(FuzzedDataProvider& input, bool service) {
    switch (input.ConsumeIntegralInRange(0, 3)) {
        case 0: return service ? quill::printer::preferredService : quill::printer::preferredCharacteristic;
        case 1: return Uuid::fromShort(service ? 0x18F0 : 0x2AF1);
        default: return Uuid::fromShort(input.ConsumeIntegral<std::uint16_t>());
    }
}

// Up to three printers in range, each scripted from the input.
void scriptStack(FuzzedDataProvider& input, quill::sim::SimStack& stack, const std::string& target) {
    // Listing 5 three times weights the draw: it fills three of the nine slots, the other states
    // one each.
    const int states[] = {5, 5, 5, 0, 1, 2, 3, 4, 7};
    stack.adapterState = input.PickValueInArray(states);
    if (input.ConsumeBool()) stack.changeAdapterState(input.ConsumeFloatingPointInRange(0.0, 20.0), input.PickValueInArray(states));
    stack.latency = input.ConsumeFloatingPointInRange(0.0, 2.0);
    const int count = input.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < count; ++i) {
        std::optional<std::string> name;
        // The name holds the target inside a longer text, equals it, is arbitrary, or is absent
        // altogether when 3 is drawn.
        switch (input.ConsumeIntegralInRange(0, 3)) {
            case 0: name = "Printer " + target + " 01"; break;
            case 1: name = target; break;
            case 2: name = input.ConsumeRandomLengthString(32); break;
            default: break;
        }
        auto p = stack.addPeripheral(name, "p" + std::to_string(i));
        if (input.ConsumeBool()) p->advertisement.clear();
        // Comparing a draw from 0 to 7 with 0 makes the odd case one value in eight, here and
        // below, so many scripted printers still get as far as the later steps.
        p->advertising = input.ConsumeIntegralInRange(0, 7) != 0;
        p->advertiseAfter = input.ConsumeFloatingPointInRange(0.0, 16.0);
        if (input.ConsumeIntegralInRange(0, 3) == 0) p->connectFailure = maybeError(input);
        p->answersConnect = input.ConsumeIntegralInRange(0, 7) != 0;
        p->cancelTakes = input.ConsumeBool() ? 0.0 : 2.0;
        if (input.ConsumeIntegralInRange(0, 7) == 0) p->serviceList.reset();
        if (input.ConsumeIntegralInRange(0, 7) == 0) p->servicesError = maybeError(input);
        const int services = input.ConsumeIntegralInRange(0, 3);
        // An absent service list is not the same as an empty one. The loop tests for it because
        // push_back below needs a list to exist.
        for (int s = 0; s < services && p->serviceList; ++s) {
            std::vector<std::shared_ptr<quill::sim::SimCharacteristic>> list;
            const int characteristics = input.ConsumeIntegralInRange(0, 3);
            for (int c = 0; c < characteristics; ++c) {
                list.push_back(std::make_shared<quill::sim::SimCharacteristic>(
                    pickUuid(input, false), input.ConsumeIntegral<std::uint8_t>()));
            }
            auto service = std::make_shared<quill::sim::SimService>(pickUuid(input, true), std::move(list));
            if (input.ConsumeIntegralInRange(0, 7) == 0) service->list.reset();
            if (input.ConsumeIntegralInRange(0, 7) == 0) service->discoveryError = maybeError(input);
            service->discoveryDelay = input.ConsumeFloatingPointInRange(0.0, 1.0);
            p->serviceList->push_back(service);
        }
        // The range takes in zero and negative sizes as well as usable ones.
        p->maxWithResponse = input.ConsumeIntegralInRange<std::int64_t>(-5, 600);
        p->maxWithoutResponse = input.ConsumeIntegralInRange<std::int64_t>(-5, 600);
        if (input.ConsumeIntegralInRange(0, 3) == 0) {
            p->writeErrors.emplace_back(input.ConsumeIntegralInRange<std::size_t>(0, 8),
                                        quill::platform::Error{input.ConsumeRandomLengthString(24)});
        }
        p->answersWrites = input.ConsumeIntegralInRange(0, 7) != 0;
        p->queueCapacity = input.ConsumeIntegralInRange<std::size_t>(0, 64);
        if (input.ConsumeIntegralInRange(0, 7) == 0) {
            p->drainEach.reset();
        } else {
            p->drainEach = input.ConsumeFloatingPointInRange(0.0, 0.5);
        }
        p->tellsInFlight = input.ConsumeBool();
    }
}

// The values are drawn as the integers 0 to 6 and cast, so a new source also needs the upper end
// of that draw raised.
enum class Source { Text, Probe, File, TooLarge, Missing, Folder, Encoded };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::size_t argc = input.ConsumeIntegralInRange<std::size_t>(0, 4);
    const std::string target = input.ConsumeRandomLengthString(24);
    auto stack = std::make_unique<quill::sim::SimStack>();
    // The target is drawn before the stack is scripted, because printer names are built from it.
    scriptStack(input, *stack, target);
    const auto source = static_cast<Source>(input.ConsumeIntegralInRange(0, 6));
    const std::string text = input.ConsumeRandomLengthString(256);
    // This takes all that is left of the input, so every other draw has to come before it.
    const std::vector<std::uint8_t> bytes = input.ConsumeRemainingBytes<std::uint8_t>();

    std::string payload;
    const std::filesystem::path jobFile = scratch() / "job.bin";
    switch (source) {
        // For example, "@/dev/tty" turns into the scratch path followed by "/missing//dev/tty".
        // Text without a leading '@' goes through unchanged.
        case Source::Text:
            // A path of the fuzzer's choosing could name a terminal or the
            // fuzzer's own input; under a missing folder no path resolves.
            payload = text.empty() || text[0] != '@' ? text : "@" + (scratch() / "missing").string() + "/" + text.substr(1);
            break;
        case Source::Probe: payload = "--probe"; break;
        case Source::File:
            // The stream is a temporary, destroyed at the end of this statement, so the file is
            // flushed and closed before the front end opens it. Truncating removes what an earlier
            // run left in the same file.
            std::ofstream(jobFile, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            payload = "@" + jobFile.string();
            break;
        case Source::TooLarge: payload = "@" + (scratch() / "huge.bin").string(); break;
        case Source::Missing: payload = "@" + (scratch() / "missing").string(); break;
        case Source::Folder: payload = "@" + (scratch() / "folder").string(); break;
        case Source::Encoded: payload = quill::fuzz::encodeBase64(bytes); break;
    }
    std::vector<std::string> args = {"quillpost", target, payload, text};
    // Cuts the list to between zero and four entries. With three or more the target and payload
    // are both present, and the fourth is an extra argument that must not lead to a usage error.
    args.resize(argc);

    quill::test_support::CapturedStreams streams;
    bool platformMade = false;
    // The factory hands over the only stack, so it can supply a platform once. The flag records
    // whether the front end ever asked for one.
    const int status = quill::cli::runFrontEnd(args, streams, [&] {
        platformMade = true;
        return std::unique_ptr<quill::platform::Platform>(std::move(stack));
    });

    if (!streams.oneLineFor(status)) std::abort();
    const std::string& line = streams.line(status);

    // The status the arguments call for; front-end failures before any Bluetooth.
    if (argc < 3) {
        if (status != 64 || line != quill::cli::kUsageLine || platformMade) std::abort();
        return 0;
    }
    // This goes by the payload and not by the source, so arbitrary text that starts with '@'
    // counts as a file too.
    const bool fromFile = !payload.empty() && payload[0] == '@';
    const bool decodes = payload == "--probe" || fromFile || quill::cli::decodeBase64Strict(payload).has_value();
    // With enough arguments this leaves 0, 2 to 8, 65 and 66 as the possible statuses.
    if (status == 64 || status == 1 || (status > 8 && status < 64) || status > 66 || status < 0) std::abort();
    // Status 65 must come exactly when the payload does not decode. A platform must be made
    // exactly when the status is below 64: a 66 with a platform made aborts, and so does a 0
    // without one.
    if ((status == 65) != !decodes || (status >= 64) == platformMade) std::abort();
    if (status == 65 && line != "Invalid base64 payload.\n") std::abort();
    if (status == 66) {
        if (!fromFile || line.rfind("Could not read payload file: ", 0) != 0) std::abort();
    }
    // Text starting with '@' belongs here because its path was moved under the missing folder.
    // Source::File does not, so the job file just written must never end in 66, even when it is
    // empty.
    const bool unreadable =
        source == Source::TooLarge || source == Source::Missing || source == Source::Folder || (source == Source::Text && fromFile);
    if (fromFile && (status == 66) != unreadable) std::abort();
    if (source == Source::TooLarge && line != "Could not read payload file: File too large\n") std::abort();
    return 0;
}
