// POSIX implementation of the sector-read seam: O_DIRECT reads and an flock()-based exchange lock.
#include "sector_reader.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vtx {

PosixSectorReader::PosixSectorReader(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd_ >= 0) {
        direct_ = true;
        return;
    }
    if (errno == EINVAL) {
        // The file system does not do direct I/O (tmpfs on older kernels, some FUSE mounts).
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd_ < 0) {
        openError_ = errno;
    }
}

PosixSectorReader::~PosixSectorReader() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool PosixSectorReader::ReadSector(uint32_t lba, std::span<uint8_t, kSectorSize> out) {
    if (fd_ < 0) {
        return false;
    }
    const auto offset = static_cast<off_t>(lba) * kSectorSize;
    ssize_t got = 0;
    do {
        got = ::pread(fd_, out.data(), out.size(), offset);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(kSectorSize);
}

void PosixSectorReader::lock() {
    if (fd_ < 0) {
        return;
    }
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

void PosixSectorReader::unlock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
    }
}

} // namespace vtx
