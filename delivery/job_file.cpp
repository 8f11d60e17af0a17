#include "delivery/job_file.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill::delivery {

namespace {

// A file descriptor closed on every path out of the read.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

ReadFailure failure(int error) {
    return ReadFailure{std::strerror(error)};
}

}  // namespace

std::variant<Bytes, ReadFailure> readWholeFile(const std::string& path, std::size_t limit) {
    // The path reaches open() as a C string; a NUL inside it would name a
    // different file.
    if (path.find('\0') != std::string::npos) {
        return failure(EINVAL);
    }
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return failure(errno);
    }
    const FileDescriptor file(fd);
    return readWholeDescriptor(file.get(), limit);
}

std::variant<Bytes, ReadFailure> readWholeDescriptor(int fd, std::size_t limit) {
    // A file larger than memory is a read failure, not a crash.
    try {
        Bytes bytes;
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
            if (static_cast<std::uintmax_t>(info.st_size) > limit) {
                return failure(EFBIG);
            }
            bytes.reserve(static_cast<std::size_t>(info.st_size));
        }
        // Read to the end rather than trusting the size: the file may be a
        // pipe or may grow while it is read.
        std::array<std::uint8_t, 64 * 1024> buffer{};
        for (;;) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return failure(errno);
            }
            if (got == 0) {
                return bytes;
            }
            if (static_cast<std::size_t>(got) > limit - bytes.size()) {
                return failure(EFBIG);
            }
            bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + got);
        }
    } catch (const std::bad_alloc&) {
        return failure(ENOMEM);
    }
}

}  // namespace quill::delivery
