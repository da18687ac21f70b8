// What a whole disk is. The bridge reads LBAs of the whole disk; through a partition they would
// arrive shifted by the partition's start, so every layer that opens a node asks this.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace vtx {

// Another process that has a block device open.
struct DiskOpener {
    pid_t pid = 0;
    std::string command; // its name, as /proc/PID/comm gives it
};

// The other processes that have the block device open as deviceFd open now (any of its nodes), as
// far as /proc shows them to this process (a user sees only their own). Empty for what is not a
// block device.
[[nodiscard]] std::vector<DiskOpener> OtherOpeners(int deviceFd);

// True when the block device with this number is a partition of a disk (sysfs says so).
[[nodiscard]] bool IsPartition(dev_t device);

} // namespace vtx
