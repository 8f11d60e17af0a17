#include "drivers/printer_status.h"

#include <algorithm>
#include <string_view>

namespace quill::drivers {
namespace {

// DLE EOT n, in the order asked: printer, offline cause, roll paper sensor.
constexpr std::uint8_t kEscPosAsked[] = {1, 2, 4};
constexpr std::size_t kEscPosAnswers = sizeof kEscPosAsked;

constexpr bool escPosAnswerByte(std::uint8_t byte) { return (byte & 0x93) == 0x12; }

constexpr std::uint8_t kOfflineBit = 0x08;  // in the printer's answer
constexpr std::uint8_t kFeedingBit = 0x08;  // in the offline cause's: the feed button

}  // namespace

std::vector<std::uint8_t> statusQuery(StatusLanguage language) {
    if (language == StatusLanguage::Tspl) return {0x1B, 0x21, 0x3F};
    std::vector<std::uint8_t> query;
    for (std::uint8_t n : kEscPosAsked) query.insert(query.end(), {0x10, 0x04, n});
    return query;
}

std::vector<std::uint8_t> automaticStatus(bool on) {
    // Reported: online or offline, errors, the roll's sensors (not the
    // cash drawer).
    return {0x1D, 0x61, static_cast<std::uint8_t>(on ? 0x0E : 0x00)};
}

std::optional<StatusLanguage> languageOfJob(std::span<const std::uint8_t> job) {
    if (job.size() >= 2 && job[0] == 0x1B && job[1] == '@') return StatusLanguage::EscPos;
    const std::string_view text(reinterpret_cast<const char*>(job.data()), std::min<std::size_t>(job.size(), 16));
    for (const std::string_view word : {"SIZE", "GAP", "BLINE", "CLS", "DIRECTION", "SPEED", "DENSITY", "REFERENCE",
                                        "OFFSET", "CODEPAGE"}) {
        if (text.size() > word.size() && text.starts_with(word) &&
            (text[word.size()] == ' ' || text[word.size()] == '\r' || text[word.size()] == '\n'))
            return StatusLanguage::Tspl;
    }
    return std::nullopt;
}

bool StatusAnswer::take(std::uint8_t byte) {
    if (complete()) return false;
    if (language_ == StatusLanguage::Tspl) {
        condition_.coverOpen = (byte & 0x41) != 0;  // head open, cover open
        condition_.mediaEmpty = (byte & 0x04) != 0;
        condition_.other = (byte & 0x9A) != 0;  // jam, ribbon, paused, temperature
        ++taken_;
        return true;
    }
    if (!escPosAnswerByte(byte)) return false;
    answers_[taken_++] = byte;
    if (!complete()) return true;
    const std::uint8_t printer = answers_[0], cause = answers_[1], roll = answers_[2];
    condition_.coverOpen = (cause & 0x04) != 0;
    condition_.mediaEmpty = (cause & 0x20) != 0 || (roll & 0x60) != 0;
    condition_.mediaLow = (roll & 0x0C) != 0;
    // Offline with no cause given is a fault of its own; the feed button
    // holds the printer offline only while it is pressed.
    const bool explained = condition_.coverOpen || condition_.mediaEmpty || (cause & kFeedingBit) != 0;
    condition_.other = (cause & 0x40) != 0 || ((printer & kOfflineBit) != 0 && !explained);
    return true;
}

bool StatusAnswer::complete() const {
    return taken_ >= (language_ == StatusLanguage::Tspl ? 1 : kEscPosAnswers);
}

bool AutomaticStatus::take(std::uint8_t byte) {
    if (taken_ == kReportBytes) taken_ = 0;
    const bool fits = taken_ == 0 ? (byte & 0x93) == 0x10 : (byte & 0x90) == 0x00;
    if (!fits) {
        // A report broken off is dropped; the byte may begin the next.
        if (taken_ == 0) return false;
        taken_ = 0;
        return take(byte);
    }
    report_[taken_++] = byte;
    if (taken_ < kReportBytes) return true;
    const std::uint8_t printer = report_[0], errors = report_[1], roll = report_[2];
    condition_.coverOpen = (printer & 0x20) != 0;
    condition_.mediaEmpty = (roll & 0x0C) != 0;
    condition_.mediaLow = (roll & 0x03) != 0;
    // Offline with neither cover, paper nor the feed button (bit 6) to say
    // why is a fault of its own.
    const bool explained = condition_.coverOpen || condition_.mediaEmpty || (printer & 0x40) != 0;
    condition_.other = (errors & 0x68) != 0 || ((printer & kOfflineBit) != 0 && !explained);
    return true;
}

}  // namespace quill::drivers
