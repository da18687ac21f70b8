// POSIX implementation of the sector-read seam: O_DIRECT reads and an flock()-based exchange lock
// keyed on the node and on the device's identity.
#include "base/try.hpp"
#include "sector_reader.hpp"

#include "base/device_identity.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vtx {
namespace {

void Flock(int fd, int operation) {
    (void)RetryOnEintr([&] { return ::flock(fd, operation); });
}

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
    // Without the identity's lock files (an unreadable lock directory) the node's own lock still
    // serialises every exchange through this node.
    if (const auto identity = IdentifyDevice(path)) {
        for (const auto& key : identity->keys) {
            if (UniqueFd lock = OpenLockFile(key, ".exchange")) {
                exchangeLocks_.push_back(std::move(lock));
            }
        }
    }
}

PosixSectorReader::~PosixSectorReader() = default;

bool PosixSectorReader::ReadSector(uint32_t lba, std::span<uint8_t, kSectorSize> out) {
    if (!fd_) {
        return false;
    }
    const auto offset = static_cast<off_t>(lba) * kSectorSize;
    const ssize_t got =
        RetryOnEintr([&] { return ::pread(fd_.Get(), out.data(), out.size(), offset); });
    return got == static_cast<ssize_t>(kSectorSize);
}

void PosixSectorReader::lock() {
    if (!fd_) {
        return;
    }
    Flock(fd_.Get(), LOCK_EX);
    for (const auto& lock : exchangeLocks_) {
        Flock(lock.Get(), LOCK_EX);
    }
}

void PosixSectorReader::unlock() {
    for (auto it = exchangeLocks_.rbegin(); it != exchangeLocks_.rend(); ++it) {
        Flock(it->Get(), LOCK_UN);
    }
    if (fd_) {
        Flock(fd_.Get(), LOCK_UN);
    }
}

} // namespace vtx
