// What a whole disk is. The bridge reads LBAs of the whole disk; through a partition they would
// arrive shifted by the partition's start, so every layer that opens a node asks this.
#pragma once

#include <sys/types.h>

namespace vtx {

// True when the block device with this number is a partition of a disk (sysfs says so).
[[nodiscard]] bool IsPartition(dev_t device);

} // namespace vtx
