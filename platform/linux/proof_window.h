#pragma once

// How many bytes written without response may be queued on the host before
// a proof that they left has come back.
//
// The window follows the link: it holds one second of link time at the rate
// proofs have shown (or the floor, if more), which keeps the link busy while
// a proof and the writes it frees travel through the host, and bounds what
// still goes out after the run has ended. It starts at the floor and grows
// with each proof while the link takes more. It is not sized from the proof
// round trip: a proof comes back sooner the less is queued ahead of it, so a
// window sized from round trips stays as small as it started.
// Plain numbers and seconds; the caller supplies the clock.

#include <cstdint>
#include <deque>
#include <optional>

namespace quill::platform::linux_host {

class ProofWindow {
public:
    // Before the first proof, and the least it ever holds: enough that a
    // link whose proofs come back slowly, as on a loaded host, still moves
    // (a window held to what slow proofs show would shrink with each one).
    // A slow printer's 5 kB/s takes it in under 2 s.
    static constexpr std::uint64_t kFloorBytes = 8192;
    // Link time the unproven bytes may take to drain.
    static constexpr double kMaxUnprovenSeconds = 1.0;
    // The rate is what proofs showed over this long: a link that changes
    // speed is followed within that.
    static constexpr double kRateMemorySeconds = 1.5;

    // `bytes` more were handed to the stack at `now`.
    void queued(std::uint64_t bytes, double now);
    // The byte count a proof asked for now should cover, or nothing while
    // one is on its way or nothing new was queued. One at a time: bluetoothd
    // answers a read of a characteristic that arrives while another is in
    // progress together with that one, which would prove too much.
    std::optional<std::uint64_t> askProof();
    // A proof covering every byte up to `cover` came back at `now`.
    void proven(std::uint64_t cover, double now);
    // The proof asked for to cover `cover` has reached the stack: bytes
    // queued from now on go out behind it. Until then the window takes no
    // more, since writes that reach the stack first would pass the proof,
    // leaving it to cover less than what went out before it.
    void proofQueued(std::uint64_t cover);
    // A proof came back without proving anything: the bytes it covered are
    // asked for again.
    void proofFailed();
    // The link is gone, and with it every byte not proven: they stay
    // unproven, and the measurements describe a link that no longer exists.
    void linkLost();

    // True while `bytes` more may be queued at `now`: within the limit, not
    // while a proof asked for has not yet reached the stack, and not past
    // half of it beyond the last proof asked for while none is on its way.
    // A drained window always takes one write.
    bool admits(std::uint64_t bytes, double now) const;
    // The bytes that may be unproven at `now`.
    std::uint64_t limit(double now) const;

    std::uint64_t queuedBytes() const { return queued_; }
    std::uint64_t provenBytes() const { return proven_; }
    std::uint64_t unprovenBytes() const { return queued_ - proven_; }
    bool proofOnItsWay() const { return proofOnItsWay_; }

private:
    struct ProvenAt {
        double at;
        std::uint64_t bytes;
    };
    std::optional<double> rate(double now) const;

    std::uint64_t queued_ = 0;
    std::uint64_t proven_ = 0;
    std::uint64_t asked_ = 0;
    bool proofOnItsWay_ = false;
    bool proofQueued_ = false;
    // The proven count after each proof of the last moments, oldest first,
    // from the first write of the link on.
    std::deque<ProvenAt> history_;
};

}  // namespace quill::platform::linux_host
