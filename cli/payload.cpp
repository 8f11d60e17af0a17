#include "cli/payload.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "printer/display_text.h"

namespace quill::cli {

namespace {

constexpr std::int8_t kNotInAlphabet = -1;

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
    std::array<std::int8_t, 256> table{};
    table.fill(kNotInAlphabet);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

constexpr std::array<std::int8_t, 256> kDecodeTable = makeDecodeTable();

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

std::optional<Bytes> decodeBase64Strict(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t group = 0; group < text.size(); group += 4) {
        const bool last = group + 4 == text.size();
        // Padding may only end the last group, and at most two characters of it.
        std::size_t padding = 0;
        if (last) {
            while (padding < 2 && text[group + 3 - padding] == '=') {
                ++padding;
            }
        }
        std::uint32_t bits = 0;
        for (std::size_t i = 0; i < 4 - padding; ++i) {
            const std::int8_t value = kDecodeTable[static_cast<unsigned char>(text[group + i])];
            if (value == kNotInAlphabet) {
                return std::nullopt;
            }
            bits = (bits << 6) | static_cast<std::uint32_t>(value);
        }
        bits <<= 6 * padding;
        out.push_back(static_cast<std::uint8_t>(bits >> 16));
        if (padding < 2) {
            out.push_back(static_cast<std::uint8_t>(bits >> 8));
        }
        if (padding < 1) {
            out.push_back(static_cast<std::uint8_t>(bits));
        }
    }
    return out;
}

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

std::variant<Bytes, PayloadRejection> loadPayload(const std::string& source) {
    if (source == kProbeKeyword) {
        return Bytes{};
    }
    if (!source.empty() && source.front() == '@') {
        auto read = readWholeFile(source.substr(1));
        if (auto* failed = std::get_if<ReadFailure>(&read)) {
            return PayloadRejection{
                kStatusNoInput,
                "Could not read payload file: " + printer::sanitizeLine(failed->description) + "\n"};
        }
        return std::get<Bytes>(std::move(read));
    }
    if (auto decoded = decodeBase64Strict(source)) {
        return std::move(*decoded);
    }
    return PayloadRejection{kStatusDataError, "Invalid base64 payload.\n"};
}

}  // namespace quill::cli
