// Device identities from stat() and sysfs.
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

// The key is the file's device number and inode, so hard links and a renamed file keep the same
// key, while a new file put at the same path normally gets another. st_dev goes in as one raw
// number, not split into major and minor as the block keys are.
std::string FileKey(const struct stat& info) {
    return "file-" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// The backing file of a loop device, from sysfs; empty when there is none.
std::string LoopBackingFile(unsigned major, unsigned minor) {
    std::ifstream in("/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor) +
                     "/loop/backing_file");
    // When sysfs has no such entry the stream fails to open, getline reads nothing and path stays
    // empty, which callers take as "no backing file".
    std::string path;
    std::getline(in, path);
    return path;
}

// The backing file of the loop device that info describes; empty for anything else.
std::string LoopBackingFileOfStat(const struct stat& info) {
    // st_rdev is the device a node stands for and means something only for device nodes, hence the
    // type check first; st_dev would be the filesystem holding the node.
    if (!S_ISBLK(info.st_mode) || major(info.st_rdev) != kLoopDeviceMajor) {
        return "";
    }
    return LoopBackingFile(major(info.st_rdev), minor(info.st_rdev));
}

} // namespace

std::string LoopBackingFileOf(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? LoopBackingFileOfStat(info) : "";
}

std::string LoopBackingFileOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? LoopBackingFileOfStat(info) : "";
}

bool DeviceIdentity::SharesKeyWith(const DeviceIdentity& other) const {
    // One common key is enough: a loop device with "block-7:0" and "file-D:I" matches its plain
    // image file, which has just "file-D:I". An identity without keys matches nothing.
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
        // After the last comma find gives npos, which min cuts to the text's size; start then
        // becomes size + 1 and ends the loop. Empty pieces are dropped, so "a,,b" gives "a" and
        // "b".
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
        // Saved first, because building the message may itself change errno.
        const int errnum = errno;
        return std::unexpected(Error{ErrorKind::Device, errnum,
                                     "cannot open " + path + ": " + ErrnoText(errnum) +
                                         "; check the path ('vtxflash list' shows the disks)"});
    }
    return info;
}

namespace {

// The identity of what info describes; empty keys for anything that is not a disk.
DeviceIdentity IdentityOf(const struct stat& info) {
    DeviceIdentity identity;
    if (S_ISBLK(info.st_mode)) {
        const unsigned maj = major(info.st_rdev);
        const unsigned min = minor(info.st_rdev);
        identity.keys.push_back("block-" + std::to_string(maj) + ":" + std::to_string(min));
        // A loop device is the disk of its backing file; a loop device over a loop device (or
        // another block device) is that device's disk too, as far down as the chain goes.
        unsigned loopMajor = maj;
        unsigned loopMinor = min;
        // With loop1 over loop0 over an image, the keys become "block-7:1", "block-7:0" and
        // "file-D:I". The walk ends at a regular file, at a block device that is not a loop, or
        // after eight steps.
        for (int depth = 0; depth < 8 && loopMajor == kLoopDeviceMajor; ++depth) {
            const std::string backing = LoopBackingFile(loopMajor, loopMinor);
            struct stat backingInfo {};
            // A backing file that stat cannot reach by its path ends the walk, and the keys found
            // so far stand.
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
    }
    // The order is that of strings ("block-7:10" before "block-7:2"), so the same set of keys
    // gives the same Text().
    std::ranges::sort(identity.keys);
    return identity;
}

} // namespace

std::expected<DeviceIdentity, Error> IdentifyDevice(const std::string& path) {
    const struct stat info = VTX_TRY(StatDevice(path));
    DeviceIdentity identity = IdentityOf(info);
    // A directory or a character device ends up here, so a returned identity has at least one key.
    if (identity.keys.empty()) {
        return std::unexpected(
            Error{ErrorKind::Usage, 0,
                  path + " is not a disk: give a block device node such as /dev/sdb, or a disk "
                         "image file"});
    }
    return identity;
}

std::optional<DeviceIdentity> IdentifyDescriptor(int fd) {
    struct stat info {};
    // fstat describes the object that is open, even when its path has since come to name another.
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        return std::nullopt;
    }
    DeviceIdentity identity = IdentityOf(info);
    if (identity.keys.empty()) {
        return std::nullopt;
    }
    return identity;
}

} // namespace vtx
