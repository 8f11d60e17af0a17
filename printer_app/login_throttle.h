// How password checks are rationed. A check through PAM costs tens of MB
// (yescrypt is memory-hard) and PAPPL serves each connection in a thread of
// its own, so without a bound a client could start as many at once as it
// opens connections. Two bounds: a few checks at once, and after a failure
// the address waits, longer after each further failure.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quill::printer_app {

struct ThrottleLimits {
    // Checks at once: two leave a core of this two-core class of machine
    // for printing while a flood of guesses is checked.
    std::size_t checksAtOnce = 2;
    // How long a request waits for a check before it is answered "busy".
    std::chrono::milliseconds slotWait{10'000};
    // The wait after a first failure, doubled after each further one.
    std::chrono::milliseconds firstDelay{1'000};
    std::chrono::milliseconds longestDelay{30'000};
    // An address that has not failed for this long starts afresh.
    std::chrono::milliseconds forgetAfter{15 * 60'000};
    // Addresses remembered at once; past that the one that failed longest
    // ago is forgotten first.
    std::size_t addresses = 4096;
};

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LoginThrottle(ThrottleLimits limits = {});

    // How long `address` must still wait before a password of it is checked;
    // zero when it may be checked now.
    Clock::duration waitLeft(const std::string& address, Clock::time_point now) const;
    // A failed check from `address` at `now`: how long its answer is held
    // back, the window in which the address's requests get no check.
    Clock::duration failed(const std::string& address, Clock::time_point now);
    // A good password from `address`: its failures are forgotten.
    void succeeded(const std::string& address);
    std::size_t addressesKept() const;

    // The right to run one check; given back when it ends.
    class Slot {
    public:
        Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
        Slot& operator=(Slot&&) = delete;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();

    private:
        friend class LoginThrottle;
        explicit Slot(LoginThrottle* owner) : owner_(owner) {}
        LoginThrottle* owner_;
    };
    // A slot within the limits' slotWait, or nothing when none came free.
    std::optional<Slot> takeSlot();

private:
    struct Failures {
        unsigned count = 0;
        Clock::time_point last;
        Clock::time_point until;
    };

    Clock::duration delayAfter(unsigned failures) const;
    void makeRoom(Clock::time_point now);
    void giveBack();

    const ThrottleLimits limits_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Failures> failures_;
    std::condition_variable slotFreed_;
    std::size_t slotsTaken_ = 0;
};

// What failures are counted against: an IPv4 address as it is, an IPv6
// address by its /64 (one machine commonly has a whole /64 to pick from).
// Anything else as it is.
std::string throttleKey(std::string_view address);

}  // namespace quill::printer_app
