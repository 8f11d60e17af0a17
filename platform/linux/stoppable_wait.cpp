/*
 * Waits on a private event loop until a timer or a stop signal sets a local.
 */
#include "platform/linux/stoppable_wait.h"

#include "platform/linux/event_loop.h"
#include "platform/linux/sd_handles.h"

namespace quill::platform::linux_host {

int waitUnlessStopped(double seconds) {
    sd_event* raw = nullptr;
    // With no event loop it returns 0 at once, as after a full sleep.
    if (sd_event_new(&raw) < 0) return 0;
    const EventPtr event(raw);
    SdEventLoop loop(event.get());
    int stoppedBy = 0;
    bool over = false;
    loop.onStopRequest([&](int signal) { stoppedBy = signal; });
    loop.after(seconds, [&] { over = true; });
    while (!over && stoppedBy == 0) loop.runSlice(seconds);
    return stoppedBy;
}

}  // namespace quill::platform::linux_host
