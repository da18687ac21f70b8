// Partitions from sysfs.
#include "base/whole_disk.hpp"

#include <string>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace vtx {

bool IsPartition(dev_t device) {
    const auto partition = "/sys/dev/block/" + std::to_string(major(device)) + ":" +
                           std::to_string(minor(device)) + "/partition";
    return ::access(partition.c_str(), F_OK) == 0;
}

} // namespace vtx
