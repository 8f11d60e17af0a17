#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "platform/linux/event_loop.h"
#include "platform/linux/final_requests.h"
#include "platform/linux/printer_lock.h"
#include "platform/linux/sd_handles.h"
#include "platform/platform.h"

namespace quill::platform::linux_host {

// BlueZ (bluetoothd) over the D-Bus system bus, on an sd-event loop.
// Runs to one printer take turns through its PrinterLock, held from before
// the connection until the process ends (after bluetoothd has handled the
// run's Disconnect, so the next run may not connect before it), or, for a
// job proven at the printer with another run waiting, until its link is
// handed on to that run.
//
// The bus is opened at construction; when that fails (no system bus on this
// machine), every central reports the adapter state "unsupported". The bus
// is attached to the loop, so its messages are handled only inside a slice.
class LinuxPlatform final : public Platform {
public:
    // A platform for delivering a job takes its place among the runs to
    // printers at once; one only for listing printers never connects and
    // so holds up nobody's turn.
    enum class Purpose { Delivery, Listing };
    explicit LinuxPlatform(Purpose purpose = Purpose::Delivery);
    // Waits, briefly, until bluetoothd has handled the run's last requests
    // (its Disconnect), then flushes and closes the bus.
    ~LinuxPlatform() override;
    LinuxPlatform(const LinuxPlatform&) = delete;
    LinuxPlatform& operator=(const LinuxPlatform&) = delete;

    EventLoop& loop() override { return *loop_; }
    // For a server's next job to the same printer: see
    // PrinterLock::setNextRunFollows.
    void setNextRunFollows(std::function<bool()> follows) { lock_.setNextRunFollows(std::move(follows)); }
    // For a server's job that can be cancelled: `asked` is looked at every
    // `period` seconds, and once it returns true the run stops as on SIGTERM.
    void stopWhen(std::function<bool()> asked, double period);
    std::unique_ptr<CentralManager> makeCentralManager(CentralManagerDelegate& delegate) override;
    void lookingFor(const std::string& sought) override { lock_.lookingFor(sought); }

private:
    void attach(sd_bus* bus);
    void watchForStop(std::shared_ptr<std::function<bool()>> asked, double period);

    EventPtr event_;
    std::unique_ptr<SdEventLoop> loop_;
    sd_bus* bus_ = nullptr;
    std::unique_ptr<FinalRequests> finalRequests_;
    PrinterLock lock_;
};

// The central manager on BlueZ's first adapter, in object-path order. It
// takes `lock` for the printer it connects to before connecting, and drops
// the link through `finalRequests`.
std::unique_ptr<CentralManager> makeBluezCentral(sd_bus* bus, SdEventLoop& loop, PrinterLock& lock,
                                                 FinalRequests& finalRequests, CentralManagerDelegate& delegate);

}  // namespace quill::platform::linux_host
