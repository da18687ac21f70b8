// POSIX implementation of the sector-read seam: O_DIRECT reads and an flock()-based exchange lock
// on the device's own anchors.
#include "base/try.hpp"
#include "console.hpp"
#include "sector_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace vtx {
namespace {

void Flock(int fd, int operation) {
    (void)RetryOnEintr([&] { return ::flock(fd, operation); });
}

// An exclusive flock within a time limit; false when the limit passed first. The waiter looks
// every half millisecond: a holder that sees it waiting leaves a gap of a few milliseconds
// between its exchanges (unlock), which a slower look would miss again and again.
bool FlockWithin(int fd, std::chrono::steady_clock::time_point deadline,
                 std::chrono::steady_clock::time_point sayAt, const std::function<void()>& say) {
    bool said = false;
    for (;;) {
        if (RetryOnEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (errno != EWOULDBLOCK || now >= deadline) {
            return errno != EWOULDBLOCK; // another failure: no lock to wait for
        }
        if (!said && now >= sayAt) {
            said = true;
            say();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

// How long a wait for another holder goes unsaid: longer than any one exchange.
constexpr auto kSayWaitAfter = std::chrono::seconds(3);

// How long a holder steps aside after an exchange when another process waits for the device.
constexpr auto kGapForWaiters = std::chrono::milliseconds(3);

} // namespace

PosixSectorReader::PosixSectorReader(const std::string& path) : path_(path) {
    fd_.Reset(::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC));
    if (fd_) {
        direct_ = true;
    } else if (errno == EINVAL) {
        // The file system does not do direct I/O (tmpfs on older kernels, some FUSE mounts).
        fd_.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    }
    if (!fd_) {
        openError_ = errno;
        return;
    }
    anchors_ = AnchorsOf(fd_.Get());
}

PosixSectorReader::PosixSectorReader(UniqueFd fd, const std::string& path)
    : path_(path), fd_(std::move(fd)) {
    if (!fd_) {
        openError_ = EBADF;
        return;
    }
    const int flags = ::fcntl(fd_.Get(), F_GETFL);
    direct_ = flags >= 0 && (flags & O_DIRECT) != 0;
    anchors_ = AnchorsOf(fd_.Get());
}

PosixSectorReader::~PosixSectorReader() = default;

std::optional<DeviceIdentity> PosixSectorReader::Identity() const {
    return IdentifyDescriptor(fd_.Get());
}

bool PosixSectorReader::ReadSector(uint32_t lba, std::span<uint8_t, kSectorSize> out) {
    if (!fd_ || busy_) {
        return false;
    }
    const auto offset = static_cast<off_t>(lba) * kSectorSize;
    const ssize_t got =
        RetryOnEintr([&] { return ::pread(fd_.Get(), out.data(), out.size(), offset); });
    return got == static_cast<ssize_t>(kSectorSize);
}

void PosixSectorReader::lock() {
    busy_ = false;
    holder_.clear();
    locked_ = 0;
    if (!fd_) {
        return;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kExchangeWaitMs);
    for (const auto& anchor : anchors_.fds) {
        const int fd = anchor.Get();
        if (RetryOnEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
            // Another holder: this one says it waits (a read lock on the anchor's waiting byte,
            // which only a process that has the device open can set), so the holder leaves a gap
            // between its exchanges.
            const bool said = SetByteLock(fd, LockByte::Waiting, true);
            // A wait longer than an exchange takes is said, with who holds the device.
            const bool got =
                FlockWithin(fd, deadline, std::chrono::steady_clock::now() + kSayWaitAfter, [&] {
                    ConsoleNotice("waiting for " + path_ + ": " + LockHolder(fd, std::nullopt) +
                                  " holds it (at most " + std::to_string(kExchangeWaitMs / 1000) +
                                  " s)");
                });
            if (said) {
                (void)SetByteLock(fd, LockByte::Waiting, false);
            }
            if (!got) {
                holder_ = LockHolder(fd, std::nullopt);
                busy_ = true;
                unlock();
                busy_ = true;
                return;
            }
        }
        ++locked_;
    }
}

void PosixSectorReader::unlock() {
    const bool held = locked_ > 0;
    for (size_t i = locked_; i > 0; --i) {
        Flock(anchors_.fds[i - 1].Get(), LOCK_UN);
    }
    locked_ = 0;
    // Someone waits for the device (a version read during an update): a gap before the next
    // exchange lets it in, instead of the next exchange taking the lock again at once.
    if (held) {
        for (const auto& anchor : anchors_.fds) {
            if (ByteLockedByOther(anchor.Get(), LockByte::Waiting)) {
                std::this_thread::sleep_for(kGapForWaiters);
                break;
            }
        }
    }
}

} // namespace vtx
