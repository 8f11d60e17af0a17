// quillpost on Linux: the front end on BlueZ and sd-event.

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "cli/front_end.h"
#include "platform/linux/fd_streams.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/signal_exit.h"
#include "printer/ble_printer.h"

int main(int argc, char** argv) {
    // A closed standard stream must not end the run or change its status.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> args(argv, argv + argc);
    quill::platform::linux_host::FdStreams streams;
    // The platform (and its bus) is destroyed before runFrontEnd returns;
    // its destructor flushes the bus, so a last Disconnect is sent.
    const int status = quill::cli::runFrontEnd(args, streams, [] {
        return std::unique_ptr<quill::platform::Platform>(
            std::make_unique<quill::platform::linux_host::LinuxPlatform>());
    });
    // A run that a stop signal ended leaves the way that signal would have ended it.
    if (status > quill::printer::kStatusSignalBase) {
        quill::platform::linux_host::endAsSignalled(status - quill::printer::kStatusSignalBase);
    }
    return status;
}
