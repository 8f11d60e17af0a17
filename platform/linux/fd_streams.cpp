/*
 * Writes text straight to a file descriptor, looping until all of it is taken or an error ends it.
 */
#include "platform/linux/fd_streams.h"

#include <cerrno>

#include <unistd.h>

namespace quill::platform::linux_host {

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Nothing was taken, so bytes would not shrink and the loop might never end.
        if (n == 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void FdStreams::writeOut(std::string_view bytes) { writeAll(STDOUT_FILENO, bytes); }

void FdStreams::writeErr(std::string_view bytes) { writeAll(STDERR_FILENO, bytes); }

}  // namespace quill::platform::linux_host
