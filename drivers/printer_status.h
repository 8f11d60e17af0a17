#pragma once

// What a printer says of its state, in its own language: the status query
// a driver sends, and the reading of the answer that comes back.
//
// ESC/POS: DLE EOT 1, 2 and 4 (10 04 n), real-time commands that the
// printer answers as soon as they arrive, even while it is offline or in
// the middle of a bit image, one byte each and in the order asked. Every
// such byte has the fixed bits 0xx1xx10: bit 3 of the first says offline;
// of the second, bit 2 cover open, bit 5 stopped at the paper's end, bit 6
// an error; of the fourth (the roll sensor), bits 2-3 paper near its end
// and bits 5-6 paper out.
//
// TSPL: ESC !? (1B 21 3F), answered by one byte, 0 when ready: bit 0 head
// open, 1 paper jam, 2 out of paper, 3 out of ribbon, 4 paused, 5 printing,
// 6 cover open, 7 temperature out of range. Any byte value can be an
// answer, XON (0x11) and XOFF (0x13) among them; the ESC/POS answers'
// fixed bits never give those two.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quill::drivers {

enum class StatusLanguage { EscPos, Tspl };

// The conditions a printer reported; all false: ready.
struct PrinterCondition {
    bool mediaEmpty = false;
    bool mediaLow = false;  // still prints
    bool coverOpen = false;
    bool other = false;  // offline for another reason, jam, ribbon, heat, cutter
    bool operator==(const PrinterCondition&) const = default;
    // Whether a job can print now.
    bool canPrint() const { return !mediaEmpty && !coverOpen && !other; }
};

// The bytes that ask the printer for its state.
std::vector<std::uint8_t> statusQuery(StatusLanguage language);

// ESC/POS automatic status back (GS a n): once on, the printer tells of
// itself, in four bytes, whenever its paper, cover or errors change, and
// once as it turns it on. Unlike DLE EOT it is an ordinary command, taken
// in turn with the data before it, so it may only go between jobs; it is
// how a printer is heard while a job is part-way, where a query would land
// inside the job's commands. Off, it says nothing of itself.
std::vector<std::uint8_t> automaticStatus(bool on);

// The language a job is in, from its first bytes, for a sender that did not
// make it: ESC/POS when it starts by resetting the printer (ESC @), TSPL
// when it starts with one of TSPL's set-up commands (SIZE, GAP, CLS…).
// nullopt for anything else: such a printer is not asked.
std::optional<StatusLanguage> languageOfJob(std::span<const std::uint8_t> job);

// Reads the answer to one query, byte by byte, as the bytes arrive.
class StatusAnswer {
public:
    explicit StatusAnswer(StatusLanguage language) : language_(language) {}

    // Offers the next byte the printer sent after the query. True when the
    // byte belongs to the answer; false when it cannot (an ESC/POS byte
    // without the answers' fixed bits, or any byte once the answer is
    // whole): the caller reads such a byte as something else, flow control
    // for one.
    bool take(std::uint8_t byte);
    bool complete() const;
    // What the answer says; meaningful once complete().
    PrinterCondition condition() const { return condition_; }

private:
    StatusLanguage language_;
    std::size_t taken_ = 0;
    std::uint8_t answers_[3] = {};  // ESC/POS: one per DLE EOT asked
    PrinterCondition condition_;
};

// Reads the printer's automatic status, four bytes a report, as they
// arrive: the first with the fixed bits 0xx1xx00 (bit 3 offline, bit 5
// cover open), the others 0xx0xxxx (the second's bits 3, 5 and 6 a cutter,
// an unrecoverable and a recoverable error; the third's bits 0-1 paper near
// its end, bits 2-3 paper out). Neither pattern is a DLE EOT answer, XON
// or XOFF, so the three can share one stream.
class AutomaticStatus {
public:
    // Offers the next byte the printer sent. True when it belongs to a
    // report; false when it cannot.
    bool take(std::uint8_t byte);
    // True from the byte that completes a report until the next byte.
    bool reportComplete() const { return taken_ == kReportBytes; }
    PrinterCondition condition() const { return condition_; }

private:
    static constexpr std::size_t kReportBytes = 4;
    std::size_t taken_ = 0;
    std::uint8_t report_[kReportBytes] = {};
    PrinterCondition condition_;
};

}  // namespace quill::drivers
