#pragma once

#include <list>
#include <string>

#include "platform/linux/event_loop.h"
#include "platform/linux/sd_handles.h"

namespace quill::platform::linux_host {

// Requests a run makes on its way out (a Disconnect), whose answers it does
// not wait for, but which must reach bluetoothd before the process closes
// its bus: on a loaded machine a Disconnect sent just before the exit was
// seen never to arrive, and the printer stayed linked and silent.
//
// Behind each such request goes a Peer.Ping to the same peer. A D-Bus peer
// handles one sender's messages in order, so the ping's answer means the
// request before it has been handled.
class FinalRequests {
public:
    explicit FinalRequests(sd_bus* bus) : bus_(bus) {}
    FinalRequests(const FinalRequests&) = delete;
    FinalRequests& operator=(const FinalRequests&) = delete;

    // Calls `member` of `interface` on `path` at `destination`, with no
    // arguments and no answer expected, and sends the ping behind it.
    void send(const char* destination, const std::string& path, const char* interface, const char* member);

    // The same, but the exit waits for the request's own answer, for up to
    // `limit` seconds: bluetoothd answers Disconnect once the link is gone.
    void sendAndAwaitAnswer(const char* destination, const std::string& path, const char* interface,
                            const char* member, double limit);

    // The write channel of the characteristic at `path`, about to be given
    // back: the exit waits until bluetoothd reports it free (WriteAcquired
    // false). A run handed the link would otherwise find it still out, and
    // bluetoothd refuses both AcquireWrite and WriteValue while it is.
    // Called before the channel is closed, so the report cannot be missed.
    void awaitRelease(const std::string& path);

    // Runs `loop` until every ping and awaited request is answered and every
    // channel reported free, or for `limit` seconds at most (longer where an
    // awaited request asked for it): a peer that hangs must not hold the exit.
    void awaitHandled(SdEventLoop& loop, double limit);

private:
    static int onAnswer(sd_bus_message* m, void* userdata, sd_bus_error*);
    static int onChannelChanged(sd_bus_message* m, void* userdata, sd_bus_error*);

    sd_bus* bus_;
    std::list<BusSlotPtr> pings_;
    std::list<BusSlotPtr> releases_;
    double longestLimit_ = 0.0;
};

}  // namespace quill::platform::linux_host
