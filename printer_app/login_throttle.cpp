/*
 * Counts failed password checks per address and rations how many checks run at once. A failure
 * recorded for an address sets the time until which waitLeft reports a wait, and a success erases
 * the record. Apart from that, takeSlot hands out a bounded number of slots, each returned by its
 * destructor. One mutex guards both the failure table and the slot count, so the private helpers
 * differ: makeRoom expects it held, giveBack takes it itself.
 */
#include "printer_app/login_throttle.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace quill::printer_app {

LoginThrottle::LoginThrottle(ThrottleLimits limits) : limits_(limits) {}

LoginThrottle::Clock::duration LoginThrottle::waitLeft(const std::string& address, Clock::time_point now) const {
    const std::lock_guard lock(mutex_);
    const auto found = failures_.find(address);
    if (found == failures_.end() || found->second.until <= now) return Clock::duration::zero();
    return found->second.until - now;
}

LoginThrottle::Clock::duration LoginThrottle::delayAfter(unsigned failures) const {
    // With the default limits the delays run 1, 2, 4, 8, 16 s; a sixth failure doubles to 32 s and
    // is cut to 30 s. Stopping at the cap also keeps the doubling from overflowing.
    Clock::duration delay = limits_.firstDelay;
    for (unsigned i = 1; i < failures && delay < limits_.longestDelay; ++i) delay *= 2;
    return std::min<Clock::duration>(delay, limits_.longestDelay);
}

// Forgotten addresses go first, then the one whose last failure is oldest.
void LoginThrottle::makeRoom(Clock::time_point now) {
    std::erase_if(failures_, [&](const auto& entry) { return now - entry.second.last >= limits_.forgetAfter; });
    // Stops one below the limit, so the entry failed() adds next still fits.
    while (!failures_.empty() && failures_.size() >= limits_.addresses) {
        const auto oldest = std::min_element(failures_.begin(), failures_.end(), [](const auto& a, const auto& b) {
            return a.second.last < b.second.last;
        });
        failures_.erase(oldest);
    }
}

LoginThrottle::Clock::duration LoginThrottle::failed(const std::string& address, Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    auto found = failures_.find(address);
    if (found == failures_.end()) {
        // With no room for any address nothing is stored, and each failure counts as a first one.
        if (limits_.addresses == 0) return delayAfter(1);
        if (failures_.size() >= limits_.addresses) makeRoom(now);
        found = failures_.emplace(address, Failures{}).first;
    } else if (now - found->second.last >= limits_.forgetAfter) {
        found->second.count = 0;
    }
    Failures& entry = found->second;
    // Held at 64 so that the count cannot wrap to zero and bring back short delays.
    if (entry.count < 64) ++entry.count;
    const Clock::duration delay = delayAfter(entry.count);
    entry.last = now;
    entry.until = now + delay;
    return delay;
}

void LoginThrottle::succeeded(const std::string& address) {
    const std::lock_guard lock(mutex_);
    failures_.erase(address);
}

std::size_t LoginThrottle::addressesKept() const {
    const std::lock_guard lock(mutex_);
    return failures_.size();
}

std::optional<LoginThrottle::Slot> LoginThrottle::takeSlot() {
    std::unique_lock lock(mutex_);
    // The wait releases the mutex, so giveBack can lower the count meanwhile.
    if (!slotFreed_.wait_for(lock, limits_.slotWait, [this] { return slotsTaken_ < limits_.checksAtOnce; }))
        return std::nullopt;
    ++slotsTaken_;
    return Slot(this);
}

void LoginThrottle::giveBack() {
    {
        const std::lock_guard lock(mutex_);
        --slotsTaken_;
    }
    slotFreed_.notify_one();
}

LoginThrottle::Slot::~Slot() {
    // A moved-from slot has no owner, so each slot taken is given back once.
    if (owner_ != nullptr) owner_->giveBack();
}

std::string throttleKey(std::string_view address) {
    const std::string text(address);
    in6_addr v6{};
    if (text.find(':') == std::string::npos || inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
    // Clears the last 8 of 16 bytes, so addresses sharing a /64 give the same key.
    std::memset(v6.s6_addr + 8, 0, 8);
    char prefix[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, &v6, prefix, sizeof prefix) == nullptr) return text;
    return std::string(prefix) + "/64";
}

}  // namespace quill::printer_app
