#include "platform/linux/printer_lock.h"

#include <atomic>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill::platform::linux_host {
namespace {

// How often a waiting run tries the lock again: a turn is seconds long, so
// a twentieth of a second is quick enough to not matter (a burst of tickets
// pays it at every turn) and far from spinning.
constexpr double kRetrySeconds = 0.05;

constexpr mode_t kDirectoryMode = 01777;
constexpr mode_t kFileMode = 0666;
constexpr mode_t kTicketMode = 0644;  // others need only read it to flock it
constexpr std::string_view kLinkedNote = "linked\n";
constexpr std::string_view kDroppingNote = "dropping ";
// A handed link is this program's however long it stays up: the next run
// takes it over, and drops or hands it on in its turn.
constexpr std::string_view kHandedNote = "handed\n";
// A drop asked for longer ago than this is over; the note is stale.
constexpr double kDroppingFreshSeconds = 10.0;
constexpr std::string_view kTicketInfix = ".wait.";
// A ticket being made, before it is locked and renamed into place.
constexpr std::string_view kNewTicket = "new.";
// The ticket of a run that does not know its printer yet.
constexpr std::string_view kArrivedTicket = "arrived.wait.";
// A run that looks for its printer longer than this after its start (one
// whose printer is elsewhere or missing) no longer holds up younger runs
// that look for something else. Ten runs started at once on a slow host took
// more than 2 s to find a printer that was linked already.
constexpr double kLookingHoldsUpSeconds = 5.0;
// What a looking run's ticket says it looks for is compared this far.
constexpr std::size_t kSoughtKept = 256;

// Nanoseconds on a clock every process shares and no one sets.
std::uint64_t bootNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

double bootClock() { return static_cast<double>(bootNanoseconds()) / 1e9; }

// A note of the form "<word> <boot-clock seconds>\n", fresh for a while.
bool freshTimedNote(std::string_view text, std::string_view word) {
    if (text.substr(0, word.size()) != word) return false;
    const std::string since(text.substr(word.size()));
    char* end = nullptr;
    const double at = std::strtod(since.c_str(), &end);
    if (end == since.c_str()) return false;
    const double age = bootClock() - at;
    return age >= 0.0 && age < kDroppingFreshSeconds;
}

LinkNote parseNote(std::string_view text) {
    if (text == kLinkedNote) return LinkNote::Linked;
    if (freshTimedNote(text, kDroppingNote)) return LinkNote::Dropping;
    if (text == kHandedNote) return LinkNote::Handed;
    return LinkNote::None;
}

// The boot-clock seconds at the front of a queue key.
std::optional<double> keyTime(std::string_view key) {
    const std::string digits(key.substr(0, key.find('.')));
    if (digits.size() != 20) return std::nullopt;
    char* end = nullptr;
    const unsigned long long ns = std::strtoull(digits.c_str(), &end, 10);
    if (end != digits.c_str() + digits.size()) return std::nullopt;
    return static_cast<double>(ns) / 1e9;
}

// When this process started, in boot-clock nanoseconds (the kernel's
// starttime, in clock ticks since boot); nothing if /proc cannot tell.
std::optional<std::uint64_t> processStartNanoseconds() {
    FILE* stat = std::fopen("/proc/self/stat", "re");
    if (stat == nullptr) return std::nullopt;
    char text[1024] = {};
    const std::size_t length = std::fread(text, 1, sizeof text - 1, stat);
    std::fclose(stat);
    // The command name may hold anything, up to its last ')'.
    const std::string_view fields(text, length);
    const auto close = fields.rfind(')');
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (close == std::string_view::npos || ticks <= 0) return std::nullopt;
    std::string rest(fields.substr(close + 1));
    char* cursor = rest.data();
    // starttime is the 22nd field; the 3rd (state) follows the ')'.
    for (int field = 3; field < 22; ++field) {
        while (*cursor == ' ') ++cursor;
        while (*cursor != ' ' && *cursor != '\0') ++cursor;
    }
    char* end = nullptr;
    const unsigned long long start = std::strtoull(cursor, &end, 10);
    if (end == cursor) return std::nullopt;
    return static_cast<std::uint64_t>(start) * (1000000000u / static_cast<std::uint64_t>(ticks));
}

// Fixed width, so that names sort as the runs started: by the moment the
// process was started (under load, a run started later can reach this point
// first), then by process and instance.
std::string queueKeyNow() {
    // Deliveries in a server's job threads make tickets side by side.
    static std::atomic<unsigned> instance = 0;
    static const std::uint64_t started = processStartNanoseconds().value_or(bootNanoseconds());
    char key[64];
    std::snprintf(key, sizeof key, "%020llu.%010d.%06u", static_cast<unsigned long long>(started),
                  static_cast<int>(::getpid()), instance++ % 1000000u);
    return key;
}

std::string reason(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// The shared directory, opened without following a symbolic link. A
// directory this process makes gets its mode whatever the umask.
int openDirectory(const std::string& path, std::string& error, int& failure) {
    failure = 0;
    const bool made = ::mkdir(path.c_str(), kDirectoryMode) == 0;
    if (!made && errno != EEXIST) {
        failure = errno;
        error = reason(path, errno);
        return -1;
    }
    const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        failure = errno;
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

PrinterLock::PrinterLock(EventLoop& loop, std::string directory, std::string fallback)
    : loop_(loop),
      directory_(std::move(directory)),
      fallback_(std::move(fallback)),
      queueKey_(queueKeyNow()),
      alive_(std::make_shared<PrinterLock*>(this)) {}

PrinterLock::~PrinterLock() {
    release();
    if (dirFd_ >= 0) ::close(dirFd_);
}

bool PrinterLock::openPlace(std::string& error) {
    if (dirFd_ >= 0) return true;
    // The shared place, or the second one where the first's parent is
    // missing; both are tried the same way by every run.
    int failure = 0;
    std::string directory = directory_;
    int dir = openDirectory(directory, error, failure);
    if (dir < 0 && failure == ENOENT && !fallback_.empty()) {
        std::string second;
        directory = fallback_;
        dir = openDirectory(directory, second, failure);
        if (dir < 0) error += "; " + second;
    }
    if (dir < 0) return false;
    dirFd_ = dir;
    place_ = directory;
    return true;
}

void PrinterLock::arrive() {
    std::string error;
    if (ticketFd_ < 0 && openPlace(error)) takeTicket(std::string(kArrivedTicket) + queueKey_);
}

void PrinterLock::lookingFor(const std::string& sought) {
    sought_ = sought.substr(0, kSoughtKept);
    if (ticketFd_ < 0 || ticketName_.substr(0, kArrivedTicket.size()) != kArrivedTicket) return;
    // Unwritten, the ticket holds younger runs up only for a while.
    if (::ftruncate(ticketFd_, 0) == 0) (void)::pwrite(ticketFd_, sought_.data(), sought_.size(), 0);
}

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
    releaseTurn();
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
    std::string error;
    if (!openPlace(error)) {
        fail("cannot use the printer lock " + error);
        return;
    }
    path_ = place_ + "/" + *name;
    fd_ = openLockFile(dirFd_, *name, path_, writable_, error);
    if (fd_ < 0) {
        fail("cannot use the printer lock " + error);
        return;
    }
    ticketPrefix_ = *name + std::string(kTicketInfix);
    takeTicket(ticketPrefix_ + queueKey_);
    waiting_ = true;
    loop_.after(0.0, [self, generation] {
        if (auto lock = self.lock()) (*lock)->attempt(generation);
    });
}

void PrinterLock::takeTicket(const std::string& name) {
    if (dirFd_ < 0) return;
    if (ticketFd_ >= 0) {
        // The printer is known now: the place in the queue stays, and its
        // flock with it.
        if (::renameat(dirFd_, ticketName_.c_str(), dirFd_, name.c_str()) == 0) {
            ticketName_ = name;
            return;
        }
        dropTicket();
    }
    // Made under a name no one reads and locked before it is renamed into
    // place, so that no other run ever sees it unlocked and takes it for a
    // killed run's. Without a ticket the run still takes turns, only not
    // strictly in order.
    const std::string made = std::string(kNewTicket) + queueKey_;
    const int fd = ::openat(dirFd_, made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kTicketMode);
    if (fd < 0) return;
    ::fchmod(fd, kTicketMode);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::renameat(dirFd_, made.c_str(), dirFd_, name.c_str()) != 0) {
        ::unlinkat(dirFd_, made.c_str(), 0);
        ::close(fd);
        return;
    }
    ticketFd_ = fd;
    ticketName_ = name;
}

void PrinterLock::dropTicket() {
    if (ticketFd_ < 0) return;
    if (dirFd_ >= 0) ::unlinkat(dirFd_, ticketName_.c_str(), 0);
    ::close(ticketFd_);
    ticketFd_ = -1;
    ticketName_.clear();
}

bool PrinterLock::liveTicket(bool olderOnly) const {
    if (dirFd_ < 0) return false;
    const int listing = ::openat(dirFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return false;
    DIR* entries = ::fdopendir(listing);
    if (entries == nullptr) {
        ::close(listing);
        return false;
    }
    bool alive = false;
    const double now = bootClock();
    while (!alive) {
        const dirent* entry = ::readdir(entries);
        if (entry == nullptr) break;
        const std::string_view entryName(entry->d_name);
        if (entryName == ticketName_) continue;
        std::string_view key;
        bool counts = true;  // alive, it holds this run up (or waits for the printer)
        bool looking = false;
        if (entryName.substr(0, ticketPrefix_.size()) == ticketPrefix_) {
            key = entryName.substr(ticketPrefix_.size());
        } else if (olderOnly && entryName.substr(0, kArrivedTicket.size()) == kArrivedTicket) {
            // A run that started before this one and may be looking for the
            // same printer: it goes first if it finds it soon. One that has
            // looked for longer is only tidied away if it was killed.
            key = entryName.substr(kArrivedTicket.size());
            const auto since = keyTime(key);
            counts = since && now - *since < kLookingHoldsUpSeconds;
            looking = true;
        } else {
            continue;
        }
        if (olderOnly && !(key < std::string_view(queueKey_))) continue;
        const int fd = ::openat(dirFd_, entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
                alive = errno == EWOULDBLOCK && (counts || (looking && looksForSame(fd)));
            } else {
                // Its run was killed while it waited. The sticky directory
                // lets only its owner (or root) remove it; else it is only
                // passed over, as now.
                ::unlinkat(dirFd_, entry->d_name, 0);
            }
        }
        ::close(fd);
    }
    ::closedir(entries);
    return alive;
}

bool PrinterLock::looksForSame(int ticket) const {
    if (sought_.empty()) return false;
    char text[kSoughtKept + 1] = {};
    const ssize_t length = ::pread(ticket, text, sizeof text, 0);
    return length > 0 && std::string_view(text, static_cast<std::size_t>(length)) == sought_;
}

bool PrinterLock::othersWaiting() const {
    return held() && (liveTicket(false) || (nextRunFollows_ && nextRunFollows_()));
}

bool PrinterLock::runWaiting() const { return held() && liveTicket(false); }

void PrinterLock::attempt(std::uint64_t generation) {
    if (generation != generation_ || !waiting_) return;
    // A run that started earlier and still waits goes first.
    const bool behind = liveTicket(true);
    if (behind || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (behind || errno == EWOULDBLOCK || errno == EINTR) {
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
    taken();
    auto done = std::move(done_);
    if (done) done(std::nullopt);
}

void PrinterLock::taken() {
    waiting_ = false;
    dropTicket();
    char text[48] = {};
    const ssize_t length = ::pread(fd_, text, sizeof text - 1, 0);
    leftNote_ = parseNote(std::string_view(text, length > 0 ? static_cast<std::size_t>(length) : 0));
}

bool PrinterLock::takeIfFree() {
    if (fd_ < 0) return false;
    if (!waiting_) return true;
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) return false;
    ++generation_;  // the wait is over: its retries do nothing
    done_ = nullptr;
    taken();
    return true;
}

bool PrinterLock::note(LinkNote link) {
    if (!held() || !writable_) return false;
    std::string text;
    if (link == LinkNote::Linked) text = kLinkedNote;
    if (link == LinkNote::Dropping) text = std::string(kDroppingNote) + std::to_string(bootClock()) + "\n";
    if (link == LinkNote::Handed) text = kHandedNote;
    // Other notes lost cost only the next run's tidy-up or a shorter wait.
    bool written = ::ftruncate(fd_, 0) == 0;
    if (!text.empty()) written = written && ::pwrite(fd_, text.data(), text.size(), 0) > 0;
    return written;
}

void PrinterLock::releaseTurn() {
    ++generation_;
    waiting_ = false;
    leftNote_ = LinkNote::None;
    done_ = nullptr;
    if (fd_ >= 0) ::close(fd_);  // the lock goes with the descriptor
    fd_ = -1;
}

void PrinterLock::release() {
    releaseTurn();
    dropTicket();
}

}  // namespace quill::platform::linux_host
