#include "platform/linux/write_channel.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quill::platform::linux_host {

// Edge-triggered: the kernel wakes the writer each time bluetoothd reads a
// datagram and frees its space, which is when the channel may have drained.
// A level-triggered EPOLLOUT would fire on every loop pass while writable.
WriteChannel::WriteChannel(sd_event* event, int fd, std::size_t maxDatagram, Events events)
    : fd_(fd), maxDatagram_(std::max<std::size_t>(maxDatagram, 1)), events_(std::move(events)) {
    // Older bluetoothd releases handed out a pipe, whose reader leaves no
    // unread count behind on the writer's side: only a datagram socket will do.
    int type = 0;
    socklen_t length = sizeof type;
    sd_event_source* raw = nullptr;
    if (fd_ < 0 || getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &length) < 0 || type != SOCK_SEQPACKET ||
        sd_event_add_io(event, &raw, fd_, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, onIo, this) < 0) {
        broken_ = true;
        return;
    }
    source_.reset(raw);
}

WriteChannel::~WriteChannel() {
    source_.reset();
    if (fd_ >= 0) close(fd_);
}

void WriteChannel::send(std::span<const std::uint8_t> value) {
    if (broken_) return;
    for (std::size_t at = 0; at < value.size(); at += maxDatagram_) {
        const auto part = value.subspan(at, std::min(maxDatagram_, value.size() - at));
        waiting_.emplace_back(part.begin(), part.end());
    }
    flush();
}

void WriteChannel::flush() {
    while (!broken_ && !waiting_.empty()) {
        const auto& datagram = waiting_.front();
        const ssize_t sent = ::send(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // the next wake-up goes on
        if (sent < 0) {
            fail(std::strerror(errno));
            return;
        }
        waiting_.pop_front();
    }
}

// The kernel wakes the writer for each datagram read while it still counts
// one byte of that datagram's buffer, and lets go of that byte without a
// further wake-up. A writer that looks in between sees 1 after the last
// datagram was read, and no wake-up follows: 1 is drained. A datagram still
// unread counts its whole buffer, hundreds of bytes.
bool WriteChannel::drained() {
    if (broken_) return false;
    int unread = 0;
    if (waiting_.empty() && ioctl(fd_, SIOCOUTQ, &unread) == 0 && unread <= 1) return true;
    drainWanted_ = true;
    return false;
}

int WriteChannel::onIo(sd_event_source*, int, std::uint32_t revents, void* userdata) {
    auto* self = static_cast<WriteChannel*>(userdata);
    // bluetoothd never writes to this socket: readable means its end closed.
    if ((revents & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        self->fail("bluetoothd closed the write channel");
        return 0;
    }
    self->flush();
    if (self->drainWanted_ && self->drained()) {
        self->drainWanted_ = false;
        if (self->events_.drained) self->events_.drained();
    }
    return 0;
}

void WriteChannel::fail(std::string reason) {
    if (broken_) return;
    broken_ = true;
    waiting_.clear();
    if (source_) sd_event_source_set_enabled(source_.get(), SD_EVENT_OFF);
    if (events_.broken) events_.broken(std::move(reason));
}

}  // namespace quill::platform::linux_host
