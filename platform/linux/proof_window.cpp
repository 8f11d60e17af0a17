#include "platform/linux/proof_window.h"

#include <algorithm>

namespace quill::platform::linux_host {

void ProofWindow::queued(std::uint64_t bytes, double now) {
    if (history_.empty()) history_.push_back({now, proven_});
    queued_ += bytes;
}

std::optional<std::uint64_t> ProofWindow::askProof() {
    if (proofOnItsWay_ || queued_ <= asked_) return std::nullopt;
    proofOnItsWay_ = true;
    proofQueued_ = false;
    asked_ = queued_;
    return asked_;
}

void ProofWindow::proofQueued(std::uint64_t cover) {
    if (proofOnItsWay_ && cover == asked_) proofQueued_ = true;
}

void ProofWindow::proofFailed() {
    proofOnItsWay_ = false;
    asked_ = std::min(asked_, proven_);
}

void ProofWindow::proven(std::uint64_t cover, double now) {
    proofOnItsWay_ = false;
    cover = std::min(cover, queued_);
    if (cover <= proven_) return;
    proven_ = cover;
    history_.push_back({now, proven_});
    // Keep one point from before the memory, the start of the span measured.
    while (history_.size() > 2 && now - history_[1].at > kRateMemorySeconds) history_.pop_front();
}

void ProofWindow::linkLost() {
    proofOnItsWay_ = false;
    history_.clear();
}

std::optional<double> ProofWindow::rate(double now) const {
    if (history_.size() < 2 || now - history_.back().at > kRateMemorySeconds) return std::nullopt;
    const ProvenAt& from = history_.front();
    const ProvenAt& to = history_.back();
    const double span = to.at - from.at;
    if (span <= 0) return std::nullopt;
    return static_cast<double>(to.bytes - from.bytes) / span;
}

std::uint64_t ProofWindow::limit(double now) const {
    if (history_.size() < 2) return kFloorBytes;
    // No recent proof: the link has slowed down or stalled, and what it did
    // before no longer says what it can take.
    const auto r = rate(now);
    if (!r) return kFloorBytes;
    return std::max(kFloorBytes, static_cast<std::uint64_t>(*r * kMaxUnprovenSeconds));
}

bool ProofWindow::admits(std::uint64_t bytes, double now) const {
    const std::uint64_t unproven = unprovenBytes();
    if (unproven == 0) return true;
    const std::uint64_t window = limit(now);
    if (unproven + bytes > window) return false;
    if (proofOnItsWay_ && !proofQueued_) return false;
    // Half a window unasked with no proof on its way: ask first, so that the
    // bytes written next queue behind the proof and keep the link busy
    // while it travels.
    return proofOnItsWay_ || queued_ == asked_ || queued_ - asked_ + bytes <= window / 2;
}

}  // namespace quill::platform::linux_host
