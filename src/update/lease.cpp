// Leases as flock() on one file per identity key in the shared lock directory.
#include "update/lease.hpp"

#include "base/files.hpp"
#include "base/try.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vtx {
namespace {

constexpr size_t kHolderTextSize = 256;

// The processes that hold a flock on the file behind fd, as the kernel lists them.
std::vector<long> FlockHolders(int fd) {
    std::vector<long> pids;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return pids;
    }
    char inode[64];
    std::snprintf(inode, sizeof inode, "%02x:%02x:%lu", major(info.st_dev), minor(info.st_dev),
                  static_cast<unsigned long>(info.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, advisory, access, where;
        long pid = 0;
        if (fields >> number >> kind >> advisory >> access >> pid >> where && kind == "FLOCK" &&
            where == inode) {
            pids.push_back(pid);
        }
    }
    return pids;
}

std::string ReadHolderText(int fd) {
    char text[kHolderTextSize + 1] = {};
    const ssize_t n = ::pread(fd, text, kHolderTextSize, 0);
    std::string holder(text, n > 0 ? static_cast<size_t>(n) : 0);
    while (!holder.empty() && (holder.back() == ' ' || holder.back() == '\n')) {
        holder.pop_back();
    }
    return holder;
}

// Who holds the lease: its line, once that names a process the kernel says holds the lock. A new
// holder locks before it writes its line, so the line may still be the one before: it is read
// again for a moment, then the holder is named from the kernel's list instead.
std::string HolderText(int fd) {
    std::string holder;
    std::vector<long> pids;
    for (int attempt = 0; attempt < 10; ++attempt) {
        holder = ReadHolderText(fd);
        pids = FlockHolders(fd);
        const bool named = std::ranges::any_of(pids, [&](long pid) {
            return holder.find("by process " + std::to_string(pid) + " ") != std::string::npos;
        });
        if (named || pids.empty()) {
            // The file is shared by every user: what it holds is shown, never obeyed, and never
            // reaches the terminal raw.
            return holder.empty() ? "another process" : EscapeControls(holder);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream comm("/proc/" + std::to_string(pids.front()) + "/comm");
    std::string command;
    std::getline(comm, command);
    return "process " + std::to_string(pids.front()) +
           (command.empty() ? "" : " (" + EscapeControls(command) + ")");
}

// One fixed-size write, so that concurrent shared holders never interleave their texts.
void WriteHolderText(int fd, const std::string& device, const std::string& purpose) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char time[16];
    std::strftime(time, sizeof time, "%H:%M:%S", &local);
    std::string text =
        purpose + " of " + device + " by process " + std::to_string(::getpid()) + " since " + time;
    text.resize(kHolderTextSize - 1, ' ');
    text += '\n';
    (void)!::pwrite(fd, text.data(), text.size(), 0);
}

} // namespace

std::optional<std::string> DeviceLease::ExclusiveHolder(const std::string& device) {
    const auto identity = IdentifyDevice(device);
    if (!identity) {
        return std::nullopt;
    }
    return ExclusiveHolder(*identity);
}

std::optional<std::string> DeviceLease::ExclusiveHolder(const DeviceIdentity& identity) {
    const std::string self = "by process " + std::to_string(::getpid()) + " ";
    for (const auto& key : identity.keys) {
        UniqueFd fd = OpenLockFile(key, ".lease");
        if (fd && ::flock(fd.Get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            std::string holder = HolderText(fd.Get());
            // flock() locks of this process's own lease conflict with a new descriptor too.
            if (holder.find(self) == std::string::npos) {
                return holder;
            }
        }
    }
    return std::nullopt;
}

std::expected<DeviceLease, Error> DeviceLease::Acquire(const std::string& device, LeaseMode mode,
                                                       const std::string& purpose) {
    return Acquire(VTX_TRY(IdentifyDevice(device)), device, mode, purpose);
}

std::expected<DeviceLease, Error> DeviceLease::Acquire(DeviceIdentity identity,
                                                       const std::string& device, LeaseMode mode,
                                                       const std::string& purpose) {
    DeviceLease lease;
    lease.identity_ = std::move(identity);
    // Keys in sorted order, so two jobs never hold one key each and wait for the other.
    for (const auto& key : lease.identity_.keys) {
        const std::string path = LockFilePath(key, ".lease");
        UniqueFd fd;
        // A file deleted or replaced between the open and the lock is locked again: a lock on a
        // file the path no longer names excludes nobody.
        for (int attempt = 0; attempt < 10 && !fd; ++attempt) {
            fd = OpenLockFile(key, ".lease");
            if (!fd) {
                const int errnum = errno;
                if (errnum == EWOULDBLOCK) {
                    return std::unexpected(
                        Error{ErrorKind::Busy, errnum,
                              device + " is busy: another user's process holds its lease; "
                                       "wait until it has finished, then try again"});
                }
                if (const std::string problem = LockDirectoryProblem(); !problem.empty()) {
                    return std::unexpected(
                        Error{ErrorKind::Device, errnum,
                              "cannot take the lease on " + device + ": " + problem});
                }
                return std::unexpected(Error{ErrorKind::Device, errnum,
                                             "cannot take the lease on " + device + " in " +
                                                 LockDirectory() + ": " + ErrnoText(errnum) +
                                                 "; check that directory's permissions"});
            }
            const int operation = (mode == LeaseMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
            if (RetryOnEintr([&] { return ::flock(fd.Get(), operation); }) != 0) {
                const int errnum = errno;
                if (errnum == EWOULDBLOCK) {
                    return std::unexpected(
                        Error{ErrorKind::Busy, errnum,
                              device + " is busy: " + HolderText(fd.Get()) +
                                  "; wait until it has finished, then try again"});
                }
                return std::unexpected(
                    Error{ErrorKind::Device, errnum,
                          "cannot take the lease on " + device + ": " + ErrnoText(errnum)});
            }
            if (!NamesFile(fd.Get(), path)) {
                fd = UniqueFd();
            }
        }
        if (!fd) {
            return std::unexpected(Error{ErrorKind::Busy, EAGAIN,
                                         device + " is busy: its lease file in " + LockDirectory() +
                                             " keeps being replaced; find who does that"});
        }
        WriteHolderText(fd.Get(), device, purpose);
        lease.locks_.push_back(std::move(fd));
    }
    return lease;
}

} // namespace vtx
