#include "platform/linux/printer_lock.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill::platform::linux_host {
namespace {

// How often a waiting run tries the lock again: a turn is seconds long, so
// a tenth of a second is quick enough to not matter and far from spinning.
constexpr double kRetrySeconds = 0.1;

constexpr mode_t kDirectoryMode = 01777;
constexpr mode_t kFileMode = 0666;
constexpr std::string_view kLinkedNote = "linked\n";
constexpr std::string_view kDroppingNote = "dropping ";
// A drop asked for longer ago than this is over; the note is stale.
constexpr double kDroppingFreshSeconds = 10.0;

// Seconds on a clock every process shares and no one sets.
double bootClock() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

LinkNote parseNote(std::string_view text) {
    if (text == kLinkedNote) return LinkNote::Linked;
    if (text.substr(0, kDroppingNote.size()) != kDroppingNote) return LinkNote::None;
    const std::string since(text.substr(kDroppingNote.size()));
    char* end = nullptr;
    const double at = std::strtod(since.c_str(), &end);
    if (end == since.c_str()) return LinkNote::None;
    const double age = bootClock() - at;
    return age >= 0.0 && age < kDroppingFreshSeconds ? LinkNote::Dropping : LinkNote::None;
}

std::string reason(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// The shared directory, opened without following a symbolic link. A
// directory this process makes gets its mode whatever the umask.
int openDirectory(const std::string& path, std::string& error) {
    const bool made = ::mkdir(path.c_str(), kDirectoryMode) == 0;
    if (!made && errno != EEXIST) {
        error = reason(path, errno);
        return -1;
    }
    const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        error = reason(path, errno);
        return -1;
    }
    if (made) ::fchmod(dir, kDirectoryMode);
    return dir;
}

// The lock file, for reading and writing if this user may, else for
// reading (flock needs no more). An existing file is opened without O_CREAT:
// with fs.protected_regular, O_CREAT on another user's file in a sticky
// directory is refused even though the file exists.
int openLockFile(int dir, const std::string& name, const std::string& path, bool& writable, std::string& error) {
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    for (int tries = 0; tries < 3; ++tries) {
        writable = true;
        int fd = ::openat(dir, name.c_str(), kFlags);
        if (fd < 0 && errno == EACCES) {
            writable = false;
            fd = ::openat(dir, name.c_str(), (kFlags & ~O_RDWR) | O_RDONLY);
        }
        if (fd < 0 && errno == ENOENT) {
            fd = ::openat(dir, name.c_str(), kFlags | O_CREAT | O_EXCL, kFileMode);
            if (fd < 0 && errno == EEXIST) continue;  // made meanwhile by another run
            if (fd >= 0) ::fchmod(fd, kFileMode);
        }
        if (fd < 0) {
            error = reason(path, errno);
            return -1;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            error = path + ": not a regular file";
            return -1;
        }
        return fd;
    }
    error = reason(path, EEXIST);
    return -1;
}

}  // namespace

PrinterLock::PrinterLock(EventLoop& loop, std::string directory)
    : loop_(loop), directory_(std::move(directory)), alive_(std::make_shared<PrinterLock*>(this)) {}

PrinterLock::~PrinterLock() { release(); }

std::optional<std::string> PrinterLock::fileNameFor(const std::string& address) {
    // Only the six hexadecimal pairs BlueZ reports: the name comes from the
    // bus, and nothing else may become part of a path.
    if (address.size() != 17) return std::nullopt;
    std::string name;
    for (std::size_t i = 0; i < address.size(); ++i) {
        const auto c = static_cast<unsigned char>(address[i]);
        if (i % 3 == 2) {
            if (c != ':') return std::nullopt;
        } else if (!std::isxdigit(c)) {
            return std::nullopt;
        }
        name += static_cast<char>(std::toupper(c));
    }
    return name;
}

void PrinterLock::acquire(const std::string& address, Done done) {
    release();
    const auto generation = generation_;
    done_ = std::move(done);
    std::weak_ptr<PrinterLock*> self = alive_;
    auto fail = [this, self, generation](std::string error) {
        loop_.after(0.0, [self, generation, error = std::move(error)] {
            auto lock = self.lock();
            if (!lock || (*lock)->generation_ != generation) return;
            auto report = std::move((*lock)->done_);
            if (report) report(error);
        });
    };

    const auto name = fileNameFor(address);
    if (!name) {
        fail("no printer lock for a malformed Bluetooth address");
        return;
    }
    path_ = directory_ + "/" + *name;
    std::string error;
    const int dir = openDirectory(directory_, error);
    if (dir < 0) {
        fail("cannot use the printer lock " + error);
        return;
    }
    fd_ = openLockFile(dir, *name, path_, writable_, error);
    ::close(dir);
    if (fd_ < 0) {
        fail("cannot use the printer lock " + error);
        return;
    }
    waiting_ = true;
    loop_.after(0.0, [self, generation] {
        if (auto lock = self.lock()) (*lock)->attempt(generation);
    });
}

void PrinterLock::attempt(std::uint64_t generation) {
    if (generation != generation_ || !waiting_) return;
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK || errno == EINTR) {
            // Another run's turn: try again shortly, on the loop.
            std::weak_ptr<PrinterLock*> self = alive_;
            loop_.after(kRetrySeconds, [self, generation] {
                if (auto lock = self.lock()) (*lock)->attempt(generation);
            });
            return;
        }
        const std::string error = "cannot use the printer lock " + reason(path_, errno);
        auto done = std::move(done_);
        release();
        if (done) done(error);
        return;
    }
    waiting_ = false;
    char text[48] = {};
    const ssize_t length = ::pread(fd_, text, sizeof text - 1, 0);
    leftNote_ = parseNote(std::string_view(text, length > 0 ? static_cast<std::size_t>(length) : 0));
    auto done = std::move(done_);
    if (done) done(std::nullopt);
}

void PrinterLock::note(LinkNote link) {
    if (!held() || !writable_) return;
    const std::string text = link == LinkNote::Linked     ? std::string(kLinkedNote)
                             : link == LinkNote::Dropping ? std::string(kDroppingNote) + std::to_string(bootClock()) + "\n"
                                                          : std::string();
    // A note lost costs only the next run's tidy-up or a shorter wait.
    bool written = ::ftruncate(fd_, 0) == 0;
    if (!text.empty()) written = written && ::pwrite(fd_, text.data(), text.size(), 0) > 0;
    (void)written;
}

void PrinterLock::release() {
    ++generation_;
    waiting_ = false;
    leftNote_ = LinkNote::None;
    done_ = nullptr;
    if (fd_ >= 0) ::close(fd_);  // the lock goes with the descriptor
    fd_ = -1;
}

}  // namespace quill::platform::linux_host
