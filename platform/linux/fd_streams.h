#pragma once

#include "platform/loop.h"

namespace quill::platform::linux_host {

// Standard output and standard error as file descriptors 1 and 2.
class FdStreams final : public Streams {
public:
    void writeOut(std::string_view bytes) override;
    void writeErr(std::string_view bytes) override;
};

// One write() for the whole text where the kernel takes it; the rest is
// retried after a partial write or EINTR. Failures are dropped.
void writeAll(int fd, std::string_view bytes);

}  // namespace quill::platform::linux_host
