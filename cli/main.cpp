// quillpost on Linux: the front end on BlueZ and sd-event.

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "cli/front_end.h"
#include "platform/linux/fd_streams.h"
#include "platform/linux/linux_platform.h"

int main(int argc, char** argv) {
    // A closed standard stream must not end the run or change its status.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> args(argv, argv + argc);
    quill::platform::linux_host::FdStreams streams;
    // The platform (and its bus) is destroyed before runFrontEnd returns;
    // its destructor flushes the bus, so a last Disconnect is sent.
    return quill::cli::runFrontEnd(args, streams, [] {
        return std::unique_ptr<quill::platform::Platform>(
            std::make_unique<quill::platform::linux_host::LinuxPlatform>());
    });
}
