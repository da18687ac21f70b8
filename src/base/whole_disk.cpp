// Partitions from sysfs; the other openers of a disk from /proc.
#include "base/whole_disk.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace vtx {

// Looks up block devices by their kernel numbers rather than by path, so a disk reached through
// another node is still recognised. A partition has a file named partition in its sysfs directory,
// for 8:1 /sys/dev/block/8:1/partition, and a whole disk has none. Other users of a disk are found
// by walking the open descriptors under /proc.
bool IsPartition(dev_t device) {
    const auto partition = "/sys/dev/block/" + std::to_string(major(device)) + ":" +
                           std::to_string(minor(device)) + "/partition";
    return ::access(partition.c_str(), F_OK) == 0;
}

std::vector<DiskOpener> OtherOpeners(int deviceFd) {
    std::vector<DiskOpener> openers;
    struct stat disk {};
    if (::fstat(deviceFd, &disk) != 0 || !S_ISBLK(disk.st_mode)) {
        return openers;
    }
    const std::string self = std::to_string(::getpid());
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = process.path().filename().string();
        // Entries such as meminfo are not processes; keeping digits only also lets stol below
        // parse the name.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos ||
            pid == self) {
            continue;
        }
        std::error_code unreadable; // another user's process, or one that just ended
        for (const auto& fd :
             std::filesystem::directory_iterator(process.path() / "fd", unreadable)) {
            struct stat target {};
            // stat follows the descriptor's link to the node that was opened, whatever its path.
            if (::stat(fd.path().c_str(), &target) == 0 && S_ISBLK(target.st_mode) &&
                target.st_rdev == disk.st_rdev) {
                std::ifstream comm(process.path() / "comm");
                std::string name;
                std::getline(comm, name);
                openers.push_back({static_cast<pid_t>(std::stol(pid)), name});
                // A process is listed once, however many descriptors it holds.
                break;
            }
        }
    }
    return openers;
}

} // namespace vtx
