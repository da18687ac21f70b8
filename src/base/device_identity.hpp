// The identity of a device, independent of the node that names it: records and the bridges named
// in one run are told apart by it, so a second node of the same disk (made with mknod, in another
// mount namespace, or a loop device over the same file) is the same device.
#pragma once

#include "base/error.hpp"

#include <expected>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace vtx {

// The block major of the kernel's loop devices.
inline constexpr unsigned kLoopDeviceMajor = 7;

// What the system knows of a disk beyond its node: it names the disk (or the bridge in front of
// it), not the port. Any field may be empty; a loop device has no serial.
struct DiskTags {
    std::string serial;      // udev's ID_SERIAL
    std::string wwn;         // udev's ID_WWN
    std::string path;        // udev's ID_PATH: the port, kept to tell the user, never to match
    std::string backingFile; // a loop device's backing file

    bool operator==(const DiskTags&) const = default;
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
// The identity of the device open as fd, from the descriptor alone; nothing when fd is not open on
// a block device or regular file.
[[nodiscard]] std::optional<DeviceIdentity> IdentifyDescriptor(int fd);

// The backing file of the loop device that path names; empty for anything else.
[[nodiscard]] std::string LoopBackingFileOf(const std::string& path);
// The same for the device open as fd.
[[nodiscard]] std::string LoopBackingFileOf(int fd);

// stat() of a device path, with the error a user reads when the path names nothing.
[[nodiscard]] std::expected<struct stat, Error> StatDevice(const std::string& path);

} // namespace vtx
