#include "platform/linux/le_link.h"

#include <endian.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace quill::platform::linux_host {
namespace {

// The kernel's Bluetooth socket interface (linux/bluetooth, as the kernel
// defines it; no library needed for two structures).
constexpr int kBtProtoL2cap = 0;
constexpr int kBtProtoHci = 1;
constexpr std::uint8_t kAddressLePublic = 1;
constexpr std::uint8_t kAddressLeRandom = 2;

struct SockaddrL2 {
    sa_family_t family;
    std::uint16_t psm;  // little-endian
    std::uint8_t address[6];  // least significant first
    std::uint16_t cid;
    std::uint8_t addressType;
};

struct HciDevInfo {
    std::uint16_t devId;
    char name[8];
    std::uint8_t address[6];
    std::uint32_t flags;
    std::uint8_t type;
    std::uint8_t features[8];
    std::uint32_t pktType;
    std::uint32_t linkPolicy;
    std::uint32_t linkMode;
    std::uint16_t aclMtu;
    std::uint16_t aclPackets;
    std::uint16_t scoMtu;
    std::uint16_t scoPackets;
    std::uint32_t stats[10];
};
constexpr unsigned long kHciGetDevInfo = _IOR('H', 211, int);
// LMP feature "BR/EDR Not Supported": byte 4, bit 5.
constexpr std::uint8_t kNoBrEdrFeature = 0x20;

// An LE PSM in the range the Bluetooth SIG assigns, assigned to nothing: a
// printer refuses a request for it, so no channel is ever opened.
constexpr std::uint16_t kUnservedPsm = 0x007f;

// The advertising flag bluetoothd reads to tell LE-only devices apart.
constexpr std::uint8_t kFlagNoBrEdr = 0x04;

SockaddrL2 sockaddrFor(const LeAddress& a, std::uint16_t psm) {
    SockaddrL2 out{};
    out.family = AF_BLUETOOTH;
    out.psm = htole16(psm);
    for (std::size_t i = 0; i < 6; ++i) out.address[i] = a.bytes[5 - i];
    out.addressType = a.random ? kAddressLeRandom : kAddressLePublic;
    return out;
}

}  // namespace

std::optional<LeAddress> parseLeAddress(const std::string& text, const std::string* addressType) {
    if (text.size() != 17) return std::nullopt;
    LeAddress out;
    for (std::size_t i = 0; i < 6; ++i) {
        const char* first = text.data() + i * 3;
        if (i < 5 && first[2] != ':') return std::nullopt;
        auto [end, ec] = std::from_chars(first, first + 2, out.bytes[i], 16);
        if (ec != std::errc() || end != first + 2) return std::nullopt;
    }
    out.random = addressType != nullptr && *addressType == "random";
    return out;
}

bool bluezMayPage(const std::string* addressType, const std::vector<std::uint8_t>* advertisingFlags,
                  std::optional<bool> adapterHasBrEdr) {
    // bluetoothd connects a random address over LE only.
    if (addressType != nullptr && *addressType == "random") return false;
    // Paging needs BR/EDR on this side too.
    if (adapterHasBrEdr == false) return false;
    // bluetoothd counts a device as dual-mode when its advertisement has
    // flags and "BR/EDR Not Supported" is not among them.
    if (advertisingFlags != nullptr && !advertisingFlags->empty())
        return (*advertisingFlags)[0] != 0 && ((*advertisingFlags)[0] & kFlagNoBrEdr) == 0;
    // Flags not shown (bluetoothd 5.66 keeps them experimental): it may page
    // any device with a public address.
    return true;
}

std::optional<bool> controllerHasBrEdr(int deviceIndex) {
    const int fd = socket(AF_BLUETOOTH, SOCK_RAW | SOCK_CLOEXEC, kBtProtoHci);
    if (fd < 0) return std::nullopt;
    HciDevInfo info{};
    info.devId = static_cast<std::uint16_t>(deviceIndex);
    const int got = ioctl(fd, kHciGetDevInfo, &info);
    ::close(fd);
    if (got < 0) return std::nullopt;
    return (info.features[4] & kNoBrEdrFeature) == 0;
}

std::optional<int> adapterIndex(const std::string& adapterPath) {
    const auto at = adapterPath.rfind("/hci");
    if (at == std::string::npos || at + 4 >= adapterPath.size()) return std::nullopt;
    int index = 0;
    const char* first = adapterPath.data() + at + 4;
    const char* last = adapterPath.data() + adapterPath.size();
    auto [end, ec] = std::from_chars(first, last, index);
    if (ec != std::errc() || end != last || index < 0 || index > 0xffff) return std::nullopt;
    return index;
}

LeLinkRequest::LeLinkRequest(sd_event* event, const LeAddress& local, const LeAddress& remote, Done done)
    : done_(std::move(done)) {
    fd_ = socket(AF_BLUETOOTH, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, kBtProtoL2cap);
    if (fd_ < 0) {
        startError_ = errno;
        return;
    }
    // Bound to the adapter in use: with the address left open the kernel
    // would pick the first LE controller, which need not be bluetoothd's
    // adapter for this run.
    const SockaddrL2 from = sockaddrFor(local, 0);
    const SockaddrL2 to = sockaddrFor(remote, kUnservedPsm);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) < 0 ||
        (connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0 && errno != EINPROGRESS)) {
        startError_ = errno;
        close();
        return;
    }
    sd_event_source* raw = nullptr;
    const int added = sd_event_add_io(event, &raw, fd_, EPOLLOUT, onIo, this);
    if (added < 0) {
        startError_ = -added;
        close();
        return;
    }
    source_.reset(raw);
}

LeLinkRequest::~LeLinkRequest() { close(); }

void LeLinkRequest::close() {
    source_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int LeLinkRequest::onIo(sd_event_source*, int fd, std::uint32_t, void* userdata) {
    auto* self = static_cast<LeLinkRequest*>(userdata);
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) error = errno;
    // The request has done its work either way: the socket goes now, and the
    // link, if it came up, stays with bluetoothd's channel.
    auto done = std::move(self->done_);
    self->close();
    // `done` may destroy this request: nothing of it is touched after.
    if (done) done(error);
    return 0;
}

}  // namespace quill::platform::linux_host
