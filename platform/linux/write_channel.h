#pragma once

// The socket bluetoothd hands out for a characteristic's writes without
// response (AcquireWrite): each datagram written to it becomes one write
// command, queued by bluetoothd as it reads the datagram, with no D-Bus
// message per write.
//
// Whatever the socket cannot take at once waits here and follows, in order,
// as bluetoothd reads. The channel tells when bluetoothd has read every
// datagram (a request sent over D-Bus after that point queues behind all of
// them) and when bluetoothd has closed its end.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/sd_handles.h"

namespace quill::platform::linux_host {

class WriteChannel {
public:
    struct Events {
        // bluetoothd has read every datagram handed over so far.
        std::function<void()> drained;
        // bluetoothd closed its end or the socket failed; nothing more goes
        // through, and what it had not read is lost. Called from the loop or
        // from send(), so it must not destroy the channel itself.
        std::function<void(std::string reason)> broken;
    };

    // Takes `fd`, closing it on failure too. `maxDatagram` is the value
    // length bluetoothd accepts in one write command.
    WriteChannel(sd_event* event, int fd, std::size_t maxDatagram, Events events);
    ~WriteChannel();
    WriteChannel(const WriteChannel&) = delete;
    WriteChannel& operator=(const WriteChannel&) = delete;

    // Hands `value` over, split into datagrams of at most `maxDatagram`.
    void send(std::span<const std::uint8_t> value);
    // True once bluetoothd has read every byte sent; otherwise `drained`
    // follows when it has.
    bool drained();
    bool broken() const { return broken_; }

private:
    static int onIo(sd_event_source* source, int fd, std::uint32_t revents, void* userdata);
    void flush();
    void fail(std::string reason);

    int fd_;
    std::size_t maxDatagram_;
    Events events_;
    EventSourcePtr source_;
    std::deque<std::vector<std::uint8_t>> waiting_;
    bool broken_ = false;
    bool drainWanted_ = false;
};

}  // namespace quill::platform::linux_host
