// Lock anchors of a device, byte locks on them, and the kernel's word on who holds a lock.
#include "base/device_locks.hpp"

#include "base/device_identity.hpp"

#include "base/files.hpp"
#include "base/try.hpp"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/loop.h>
#include <pwd.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace vtx {
namespace {

bool SameInode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens path read-only as an anchor when it is the object `matches` accepts and not one of the
// anchors already taken; nothing when this process may not open it.
template <class Matches>
void AddAnchor(LockAnchors& anchors, std::vector<struct stat>& taken, const std::string& path,
               Matches&& matches) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat info {};
    if (!fd || ::fstat(fd.Get(), &info) != 0 || !matches(info)) {
        return;
    }
    for (const auto& seen : taken) {
        if (SameInode(seen, info)) {
            return;
        }
    }
    taken.push_back(info);
    anchors.fds.push_back(std::move(fd));
}

// What a loop device reads, as the kernel holds it (the device number of a block device, else
// the device and inode of a file), checked against the path sysfs names, which may since name
// something else; a loop device under it is followed down too.
void AddLoopBacking(LockAnchors& anchors, std::vector<struct stat>& taken, int loopFd, int depth) {
    loop_info64 status{};
    if (depth > 8 || ::ioctl(loopFd, LOOP_GET_STATUS64, &status) != 0) {
        return;
    }
    const std::string path = LoopBackingFileOf(loopFd);
    if (path.empty()) {
        return;
    }
    const size_t before = anchors.fds.size();
    AddAnchor(anchors, taken, path, [&](const struct stat& info) {
        return S_ISBLK(info.st_mode) ? info.st_rdev == static_cast<dev_t>(status.lo_rdevice)
                                     : info.st_ino == status.lo_inode &&
                                           info.st_dev == static_cast<dev_t>(status.lo_device);
    });
    if (anchors.fds.size() > before && S_ISBLK(taken.back().st_mode) &&
        major(taken.back().st_rdev) == kLoopDeviceMajor) {
        AddLoopBacking(anchors, taken, anchors.fds.back().Get(), depth + 1);
    }
}

std::string UserName(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(4096);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return EscapeControls(found->pw_name);
    }
    return std::to_string(uid);
}

// "process 4242 (vtxflash) of user alice", or empty when that process has ended.
std::string DescribeProcess(long pid) {
    struct stat info {};
    const std::string dir = "/proc/" + std::to_string(pid);
    if (pid <= 0 || ::stat(dir.c_str(), &info) != 0) {
        return "";
    }
    std::ifstream comm(dir + "/comm");
    std::string command;
    std::getline(comm, command);
    return "process " + std::to_string(pid) +
           (command.empty() ? "" : " (" + EscapeControls(command) + ")") + " of user " +
           UserName(info.st_uid);
}

} // namespace

LockAnchors AnchorsOf(int deviceFd) {
    LockAnchors anchors;
    struct stat device {};
    if (deviceFd < 0 || ::fstat(deviceFd, &device) != 0) {
        return anchors;
    }
    UniqueFd own(::fcntl(deviceFd, F_DUPFD_CLOEXEC, 0));
    if (!own) {
        return anchors;
    }
    anchors.fds.push_back(std::move(own));
    std::vector<struct stat> taken{device};
    if (!S_ISBLK(device.st_mode)) {
        return anchors;
    }
    // Another node of the same block device (made with mknod) is another inode: the kernel's own
    // node is where every other user of the disk meets.
    const std::string canonical = "/dev/block/" + std::to_string(major(device.st_rdev)) + ":" +
                                  std::to_string(minor(device.st_rdev));
    AddAnchor(anchors, taken, canonical, [&](const struct stat& info) {
        return S_ISBLK(info.st_mode) && info.st_rdev == device.st_rdev;
    });
    if (major(device.st_rdev) == kLoopDeviceMajor) {
        AddLoopBacking(anchors, taken, deviceFd, 0);
    }
    return anchors;
}

LockAnchors Duplicate(const LockAnchors& anchors) {
    LockAnchors copy;
    for (const auto& fd : anchors.fds) {
        if (UniqueFd again(::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 0)); again) {
            copy.fds.push_back(std::move(again));
        }
    }
    return copy;
}

bool SetByteLock(int fd, LockByte byte, bool set) {
    struct flock lock {};
    lock.l_type = set ? F_RDLCK : F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(byte);
    lock.l_len = 1;
    return RetryOnEintr([&] { return ::fcntl(fd, F_OFD_SETLK, &lock); }) == 0;
}

bool ByteLockedByOther(int fd, LockByte byte) {
    // Would a write lock conflict? Only with a read lock of another open file description: the
    // test needs no write access, and this description's own locks never conflict with it.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(byte);
    lock.l_len = 1;
    return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

std::string LockHolder(int fd, std::optional<LockByte> byte) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return "";
    }
    char inode[64];
    std::snprintf(inode, sizeof inode, "%02x:%02x:%lu", major(info.st_dev), minor(info.st_dev),
                  static_cast<unsigned long>(info.st_ino));
    // The pid of a lock line ("1: FLOCK ADVISORY WRITE 4242 08:02:131 0 EOF") when it is a held
    // lock of that kind on this file (and byte), else nothing.
    const auto holderOf = [&](const std::string& line, const std::string& kind) {
        std::istringstream fields(line.substr(line.find(':') + 1));
        std::string type, advisory, access, where, start;
        long pid = 0;
        const bool held =
            line.find("->") == std::string::npos && // a waiter holds nothing
            static_cast<bool>(fields >> type >> advisory >> access >> pid >> where >> start) &&
            type == kind && where == inode &&
            (!byte || start == std::to_string(static_cast<off_t>(*byte)));
        return held ? std::optional<long>(pid) : std::nullopt;
    };
    // Another living process is named at once; this process only when no other holds it.
    std::string self;
    std::string other;
    const auto offer = [&](long pid) {
        if (pid == ::getpid()) {
            self = DescribeProcess(pid);
            return false;
        }
        other = DescribeProcess(pid);
        return !other.empty();
    };
    if (!byte) {
        // The kernel lists a flock with the process that took it.
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);) {
            if (const auto pid = holderOf(line, "FLOCK"); pid && offer(*pid)) {
                return other;
            }
        }
        return self;
    }
    // A read lock of an open file description is listed without a process: it is found in the
    // descriptors of the processes this one may look into (all of them for root).
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = process.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code unreadable; // another user's process, or one that just ended
        for (const auto& entry :
             std::filesystem::directory_iterator(process.path() / "fdinfo", unreadable)) {
            std::ifstream fdinfo(entry.path());
            bool found = false;
            for (std::string line; !found && std::getline(fdinfo, line);) {
                found = line.starts_with("lock:") && holderOf(line.substr(5), "OFDLCK");
            }
            if (found && offer(std::stol(pid))) {
                return other;
            }
        }
    }
    return self;
}

} // namespace vtx
