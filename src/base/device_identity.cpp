// Device identities from stat() and sysfs; the shared lock directory.
#include "base/device_identity.hpp"

#include "base/files.hpp"
#include "base/try.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace vtx {
namespace {

constexpr unsigned kLoopMajor = 7;

std::string FileKey(const struct stat& info) {
    return "file-" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// The backing file of a loop device, from sysfs; empty when there is none.
std::string LoopBackingFile(unsigned major, unsigned minor) {
    std::ifstream in("/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor) +
                     "/loop/backing_file");
    std::string path;
    std::getline(in, path);
    return path;
}

} // namespace

std::string LoopBackingFileOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISBLK(info.st_mode) ||
        major(info.st_rdev) != kLoopMajor) {
        return "";
    }
    return LoopBackingFile(major(info.st_rdev), minor(info.st_rdev));
}

std::string LockFilePath(const std::string& key, const std::string& suffix) {
    std::string name = key;
    std::ranges::replace(name, ':', '-');
    return LockDirectory() + "/" + name + suffix;
}

bool NamesFile(int fd, const std::string& path) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

namespace {

UniqueFd CreateLockFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd) {
        (void)::fchmod(fd.Get(), 0666); // the umask must not lock other users out
    }
    return fd;
}

} // namespace

UniqueFd OpenLockFile(const std::string& key, const std::string& suffix) {
    if (!LockDirectoryProblem().empty()) {
        errno = EPERM;
        return UniqueFd();
    }
    const std::string path = LockFilePath(key, suffix);
    // A world-writable sticky directory refuses O_CREAT on another user's file, so open first.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && errno == ENOENT) {
        fd = CreateLockFile(path);
        if (!fd && errno == EEXIST) {
            fd.Reset(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        }
    }
    if (!fd && errno == EACCES) {
        // A lock needs only read access; the holder text is then not written.
        fd.Reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    }
    struct stat info {};
    if (!fd || ::fstat(fd.Get(), &info) != 0 || info.st_uid == 0 || info.st_uid == ::geteuid() ||
        ::geteuid() != 0) {
        return fd;
    }
    // Root found a lock file another user made: its owner could delete it while root holds the
    // lock, and a second job would then lock a new file beside it. Root takes it over while no
    // one holds it, and never locks it while someone does (busy).
    if (RetryOnEintr([&] { return ::flock(fd.Get(), LOCK_EX | LOCK_NB); }) != 0) {
        errno = EWOULDBLOCK;
        return UniqueFd();
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return UniqueFd();
    }
    UniqueFd own = CreateLockFile(path);
    return own; // the old file's lock goes with fd
}

bool DeviceIdentity::SharesKeyWith(const DeviceIdentity& other) const {
    return std::ranges::any_of(keys, [&](const std::string& key) {
        return std::ranges::find(other.keys, key) != other.keys.end();
    });
}

std::string DeviceIdentity::Text() const {
    std::string text;
    for (const auto& key : keys) {
        text += (text.empty() ? "" : ",") + key;
    }
    return text;
}

DeviceIdentity DeviceIdentity::FromText(const std::string& text) {
    DeviceIdentity identity;
    size_t start = 0;
    while (start < text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        if (comma > start) {
            identity.keys.push_back(text.substr(start, comma - start));
        }
        start = comma + 1;
    }
    std::ranges::sort(identity.keys);
    return identity;
}

std::expected<struct stat, Error> StatDevice(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        const int errnum = errno;
        return std::unexpected(Error{ErrorKind::Device, errnum,
                                     "cannot open " + path + ": " + ErrnoText(errnum) +
                                         "; check the path ('vtxflash list' shows the disks)"});
    }
    return info;
}

std::expected<DeviceIdentity, Error> IdentifyDevice(const std::string& path) {
    const struct stat info = VTX_TRY(StatDevice(path));
    DeviceIdentity identity;
    if (S_ISBLK(info.st_mode)) {
        const unsigned maj = major(info.st_rdev);
        const unsigned min = minor(info.st_rdev);
        identity.keys.push_back("block-" + std::to_string(maj) + ":" + std::to_string(min));
        // A loop device is the disk of its backing file; a loop device over a loop device (or
        // another block device) is that device's disk too, as far down as the chain goes.
        unsigned loopMajor = maj;
        unsigned loopMinor = min;
        for (int depth = 0; depth < 8 && loopMajor == kLoopMajor; ++depth) {
            const std::string backing = LoopBackingFile(loopMajor, loopMinor);
            struct stat backingInfo {};
            if (backing.empty() || ::stat(backing.c_str(), &backingInfo) != 0) {
                break;
            }
            if (!S_ISBLK(backingInfo.st_mode)) {
                identity.keys.push_back(FileKey(backingInfo));
                break;
            }
            loopMajor = major(backingInfo.st_rdev);
            loopMinor = minor(backingInfo.st_rdev);
            identity.keys.push_back("block-" + std::to_string(loopMajor) + ":" +
                                    std::to_string(loopMinor));
        }
    } else if (S_ISREG(info.st_mode)) {
        identity.keys.push_back(FileKey(info));
    } else {
        return std::unexpected(
            Error{ErrorKind::Usage, 0,
                  path + " is not a disk: give a block device node such as /dev/sdb, or a disk "
                         "image file"});
    }
    std::ranges::sort(identity.keys);
    return identity;
}

namespace {

struct LockPlace {
    std::string path;
    std::string problem; // empty when the directory is safe to lock in
};

// The directory is shared by every user, so it must be one nobody else can swap or empty: a real
// directory (not a link to one), sticky, owned by root or by the user who runs the tool. One that
// is not right is refused, never repaired: another user made it.
const LockPlace& Place() {
    static const LockPlace place = [] {
        const std::string base = ::access("/run/lock", W_OK | X_OK) == 0 ? "/run/lock" : "/tmp";
        LockPlace made{base + "/vtxflash", ""};
        if (::mkdir(made.path.c_str(), 01777) == 0) {
            (void)::chmod(made.path.c_str(), 01777); // the umask must not lock other users out
        }
        struct stat info {};
        // Root is not blocked by what another user put in its place (after a boot, /run/lock
        // is world-writable until the package's tmpfiles entry makes the directory): it moves
        // that aside, keeping it for a look, and makes its own.
        if (::geteuid() == 0 && ::lstat(made.path.c_str(), &info) == 0 &&
            (!S_ISDIR(info.st_mode) || info.st_uid != 0 ||
             ((info.st_mode & S_ISVTX) == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0))) {
            const std::string aside = made.path + ".moved-aside." + std::to_string(::getpid()) +
                                      "." + std::to_string(::time(nullptr));
            if (::rename(made.path.c_str(), aside.c_str()) == 0 &&
                ::mkdir(made.path.c_str(), 01777) == 0) {
                (void)::chmod(made.path.c_str(), 01777);
            }
        }
        if (::lstat(made.path.c_str(), &info) != 0) {
            made.problem = made.path + " cannot be made: " + ErrnoText(errno);
        } else if (!S_ISDIR(info.st_mode)) {
            made.problem = made.path + " is not a directory (a link or a file put there)";
        } else if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
            made.problem = made.path + " belongs to user " + std::to_string(info.st_uid) +
                           ", not to root or you";
        } else if ((info.st_mode & S_ISVTX) == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            made.problem = made.path + " is writable by others without the sticky bit";
        }
        if (!made.problem.empty()) {
            made.problem +=
                "; the device locks cannot be trusted there. Remove it (as root: rm -r " +
                made.path + ") and run again";
        }
        return made;
    }();
    return place;
}

} // namespace

std::string LockDirectory() {
    return Place().path;
}

std::string LockDirectoryProblem() {
    return Place().problem;
}

} // namespace vtx
