/*
 * Tracks for one link whether Write Commands need credits and how many are left. From Asking, a
 * grant leads to Granted, a failure or timeout to Off. Off ignores later grants and lasts until
 * linkLost.
 */
#include "platform/linux/credit_gate.h"

namespace quill::platform::linux_host {
namespace {

constexpr std::size_t kGrantLength = 5;
constexpr std::uint8_t kGrantFirst = 0x00;

}  // namespace

void CreditGate::asked() {
    if (phase_ != Phase::Unasked) return;
    phase_ = Phase::Asking;
    credits_ = 0;
}

void CreditGate::requestFailed() {
    if (phase_ == Phase::Asking) phase_ = Phase::Off;
}

bool CreditGate::notified(std::span<const std::uint8_t> value) {
    if (phase_ != Phase::Asking && phase_ != Phase::Granted) return false;
    if (value.size() != kGrantLength || value[0] != kGrantFirst || value[1] != kRequest) return false;
    // High byte first: 00 14 00 F7 05 reports an MTU of 247 and adds 5 credits.
    reportedMtu_ = static_cast<std::uint16_t>(value[2] << 8 | value[3]);
    credits_ += value[4];
    phase_ = Phase::Granted;
    return true;
}

void CreditGate::answerTimeUp() {
    if (phase_ == Phase::Asking) phase_ = Phase::Off;
}

void CreditGate::spent(std::uint32_t writes) {
    if (phase_ != Phase::Granted) return;
    // Clamped because the unsigned count would wrap: 5 writes against 3 credits leave 0.
    credits_ = writes >= credits_ ? 0 : credits_ - writes;
}

void CreditGate::linkLost() {
    phase_ = Phase::Unasked;
    credits_ = 0;
    reportedMtu_ = 0;
}

bool CreditGate::admits() const {
    switch (phase_) {
        case Phase::Asking: return false;
        case Phase::Granted: return credits_ > 0;
        default: return true;
    }
}

}  // namespace quill::platform::linux_host
