// The identity of a device, independent of the node that names it, and the shared directory where
// the per-device lock files live. Exchanges and leases are keyed on it, so a second node of the
// same disk (made with mknod, in another mount namespace, or a loop device over the same file)
// is never a way around them.
#pragma once

#include "base/error.hpp"
#include "base/unique_fd.hpp"

#include <expected>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace vtx {

// What the system knows of a disk beyond its node: it names the disk (or the bridge in front of
// it), not the port. Any field may be empty; a loop device has no serial.
struct DiskTags {
    std::string serial;      // udev's ID_SERIAL
    std::string wwn;         // udev's ID_WWN
    std::string path;        // udev's ID_PATH: the port, kept to tell the user, never to match
    std::string backingFile; // a loop device's backing file
};

// "block-8:16" for a block device (with "file-D:I" of its backing file for a loop device),
// "file-D:I" for a regular file. Two paths share a key exactly when they reach the same device.
struct DeviceIdentity {
    std::vector<std::string> keys; // sorted, never empty

    [[nodiscard]] bool SharesKeyWith(const DeviceIdentity& other) const;
    [[nodiscard]] std::string Text() const; // keys joined by ','
    [[nodiscard]] static DeviceIdentity FromText(const std::string& text);
};

[[nodiscard]] std::expected<DeviceIdentity, Error> IdentifyDevice(const std::string& path);

// The backing file of the loop device that path names; empty for anything else.
[[nodiscard]] std::string LoopBackingFileOf(const std::string& path);

// stat() of a device path, with the error a user reads when the path names nothing.
[[nodiscard]] std::expected<struct stat, Error> StatDevice(const std::string& path);

// The directory of the lock files, shared by every user of the machine (/run/lock/vtxflash, or
// under /tmp where /run/lock is missing).
[[nodiscard]] std::string LockDirectory();
// Why the lock directory cannot be trusted (a link, another user's directory), with what to do;
// empty when it is right. Lock files are not opened there then.
[[nodiscard]] std::string LockDirectoryProblem();

// Opens, creating it readable and writable for everyone, the lock file of key with the suffix
// (".lease", ".exchange"); read-only where another user's file allows no more. Invalid on failure
// with errno set.
// Run as root, a lock file that another user made is replaced by root's own (taken over while no
// one holds it; while someone does, the open fails with EWOULDBLOCK), so that no other user can
// delete the file root locks.
[[nodiscard]] UniqueFd OpenLockFile(const std::string& key, const std::string& suffix);

// Where the lock file of key and suffix lives.
[[nodiscard]] std::string LockFilePath(const std::string& key, const std::string& suffix);

// True while path still names the file open as fd: a lock taken on a file that was deleted or
// replaced meanwhile excludes nobody, and is taken again.
[[nodiscard]] bool NamesFile(int fd, const std::string& path);

} // namespace vtx
