// POSIX implementation of the sector-read seam: O_DIRECT reads and an flock()-based exchange lock
// keyed on the node and on the device's identity.
#include "base/try.hpp"
#include "sector_reader.hpp"

#include "base/device_identity.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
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
bool FlockWithin(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (RetryOnEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
            return errno != EWOULDBLOCK; // another failure: no lock to wait for
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

// How long a holder steps aside after an exchange when another process waits for the device.
constexpr auto kGapForWaiters = std::chrono::milliseconds(3);

} // namespace

PosixSectorReader::PosixSectorReader(const std::string& path) {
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
    TakeExchangeKeys(path);
}

PosixSectorReader::PosixSectorReader(UniqueFd fd, const std::string& path) : fd_(std::move(fd)) {
    if (!fd_) {
        openError_ = EBADF;
        return;
    }
    const int flags = ::fcntl(fd_.Get(), F_GETFL);
    direct_ = flags >= 0 && (flags & O_DIRECT) != 0;
    TakeExchangeKeys(path);
}

void PosixSectorReader::TakeExchangeKeys(const std::string& path) {
    // Without the identity's lock files (an unreadable lock directory) the node's own lock still
    // serialises every exchange through this node.
    if (const auto identity = IdentifyDevice(path)) {
        for (const auto& key : identity->keys) {
            if (UniqueFd lock = OpenLockFile(key, ".exchange")) {
                exchangeLocks_.push_back(std::move(lock));
                exchangeKeys_.push_back(key);
            }
        }
    }
}

PosixSectorReader::~PosixSectorReader() = default;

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
    locked_ = 0;
    if (!fd_) {
        return;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kExchangeWaitMs);
    if (RetryOnEintr([&] { return ::flock(fd_.Get(), LOCK_EX | LOCK_NB); }) != 0) {
        // Another holder: this one says it waits (a shared lock on the device's ".want" file),
        // so the holder leaves a gap between its exchanges.
        if (!wantLock_ && !exchangeKeys_.empty()) {
            wantLock_ = OpenLockFile(exchangeKeys_.front(), ".want");
        }
        const bool said = wantLock_ && RetryOnEintr([&] {
                                           return ::flock(wantLock_.Get(), LOCK_SH | LOCK_NB);
                                       }) == 0;
        const bool got = FlockWithin(fd_.Get(), deadline);
        if (said) {
            Flock(wantLock_.Get(), LOCK_UN);
        }
        if (!got) {
            busy_ = true;
            return;
        }
    }
    locked_ = 1;
    for (size_t i = 0; i < exchangeLocks_.size(); ++i) {
        const std::string path = LockFilePath(exchangeKeys_[i], ".exchange");
        for (;;) {
            if (!FlockWithin(exchangeLocks_[i].Get(), deadline)) {
                busy_ = true;
                return;
            }
            // A lock on a file deleted or replaced meanwhile excludes nobody: take the file the
            // path names now.
            if (NamesFile(exchangeLocks_[i].Get(), path)) {
                break;
            }
            UniqueFd again = OpenLockFile(exchangeKeys_[i], ".exchange");
            if (!again || std::chrono::steady_clock::now() >= deadline) {
                busy_ = true;
                Flock(exchangeLocks_[i].Get(), LOCK_UN);
                return;
            }
            exchangeLocks_[i] = std::move(again);
        }
        ++locked_;
    }
}

void PosixSectorReader::unlock() {
    for (size_t i = locked_; i > 1; --i) {
        Flock(exchangeLocks_[i - 2].Get(), LOCK_UN);
    }
    const bool held = locked_ > 0;
    if (held) {
        Flock(fd_.Get(), LOCK_UN);
    }
    locked_ = 0;
    // Someone waits for the device (a version read during an update): a gap before the next
    // exchange lets it in, instead of the next exchange taking the lock again at once.
    if (held && !exchangeKeys_.empty()) {
        if (!wantLock_) {
            wantLock_ = OpenLockFile(exchangeKeys_.front(), ".want");
        }
        if (wantLock_ &&
            RetryOnEintr([&] { return ::flock(wantLock_.Get(), LOCK_EX | LOCK_NB); }) != 0 &&
            errno == EWOULDBLOCK) {
            std::this_thread::sleep_for(kGapForWaiters);
        } else if (wantLock_) {
            Flock(wantLock_.Get(), LOCK_UN);
        }
    }
}

} // namespace vtx
