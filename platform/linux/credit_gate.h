#pragma once

// Credits a printer grants for Write Commands, where its transparent UART
// service offers flow control on its control point (characteristic
// 49535343-4C8A-39B3-2F49-511CFF073B7E, notify): the client enables the
// control point's notifications and writes the byte 0x14; the printer
// answers with the notification 00 14 <ATT MTU, 2 bytes> <credits, 1 byte>,
// and sends the same again as it takes packets from its queue, each time
// with the credits it gives back. Each Write Command to the data
// characteristic costs one credit: a printer whose queue is full drops
// what arrives without a word, so with credits offered nothing is written
// without one.
//
// A printer that offered the control point but does not answer within a
// short bound is written to as if it had none. Plain bookkeeping: the
// caller sends the requests and keeps the time.

#include <cstdint>
#include <span>

namespace quill::platform::linux_host {

class CreditGate {
public:
    // Several round trips of a slow link; well under a second.
    static constexpr double kAnswerSeconds = 0.5;
    static constexpr std::uint8_t kRequest = 0x14;
    // The transparent UART service's control point.
    static constexpr const char* kPointUuid = "49535343-4C8A-39B3-2F49-511CFF073B7E";

    enum class Phase {
        Unasked,  // nothing decided yet for this link
        Asking,   // the request is on its way; nothing is written meanwhile
        Granted,  // writes only while credits are held
        Off,      // no credits on this link: written as the link takes it
    };

    // The printer offers no control point: writes go as the link takes them.
    void notOffered() { phase_ = Phase::Off; }
    // The request for credits went out.
    void asked();
    // The request could not be made (the notification enable or the write
    // failed): writes go on without credits.
    void requestFailed();
    // A notification of the control point. A credit notification adds its
    // credits (the first one also ends the wait for the answer); anything
    // else is ignored. True when it granted credits.
    bool notified(std::span<const std::uint8_t> value);
    // kAnswerSeconds have passed since the request without an answer:
    // writes go on without credits. Only while still asking.
    void answerTimeUp();
    // `writes` Write Commands went out (each costs a credit while granted).
    void spent(std::uint32_t writes);
    // A new link starts undecided.
    void linkLost();

    // True while one more Write Command may go out.
    bool admits() const;
    Phase phase() const { return phase_; }
    std::uint32_t credits() const { return credits_; }
    // The ATT MTU the printer reported with its last grant; information
    // only, the link's own MTU sizes the writes.
    std::uint16_t reportedMtu() const { return reportedMtu_; }

private:
    Phase phase_ = Phase::Unasked;
    std::uint32_t credits_ = 0;
    std::uint16_t reportedMtu_ = 0;
};

}  // namespace quill::platform::linux_host
