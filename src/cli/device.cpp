// Device opening and command-failure messages for the command line.
#include "cli/device.hpp"

#include "protocol/status.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace vtx::cli {

std::expected<ContextPtr, Failure> OpenDevice(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::unexpected(Failure{
            kExitFailedUnchanged,
            fmt::format("cannot open {}: {}; check the path ('vtxflash list' shows the disks)",
                        path, std::strerror(errno))});
    }
    if (!S_ISBLK(info.st_mode) && !S_ISREG(info.st_mode)) {
        return std::unexpected(Failure{
            kExitFailedUnchanged,
            fmt::format("{} is not a disk: give a block device node such as /dev/sdb, or a disk "
                        "image file",
                        path)});
    }
    if (S_ISBLK(info.st_mode)) {
        // The bridge reads LBAs of the whole disk; through a partition they would arrive shifted
        // by the partition's start and no bridge would recognise them.
        const auto partition =
            fmt::format("/sys/dev/block/{}:{}/partition", major(info.st_rdev), minor(info.st_rdev));
        if (::access(partition.c_str(), F_OK) == 0) {
            return std::unexpected(Failure{
                kExitFailedUnchanged, fmt::format("{} is a partition; give the whole disk it "
                                                  "belongs to ('vtxflash list' shows the disks)",
                                                  path)});
        }
    }
    auto context = OpenCommandContext(path.c_str());
    if (!context) {
        return std::unexpected(
            Failure{kExitFailedUnchanged, fmt::format("cannot open {}: out of memory", path)});
    }
    if (const int error = context->Reader->OpenError(); error != 0) {
        std::string advice = "check the path";
        if (error == EACCES || error == EPERM) {
            advice = fmt::format(
                "run as root, or grant read access with: sudo setfacl -m u:$USER:r {}", path);
        } else if (error == EBUSY) {
            advice = "another program holds the device exclusively; close it and try again";
        }
        return std::unexpected(
            Failure{kExitFailedUnchanged, fmt::format("cannot open {} for reading: {}; {}", path,
                                                      std::strerror(error), advice)});
    }
    return context;
}

Failure CommandFailure(const CommandContext& context, const std::string& path,
                       const std::string& what, uint32_t status) {
    switch (status) {
    case STATUS_ACK_TIMEOUT:
        return {kExitNoBridge,
                fmt::format("{}: no bridge answered {} (status 0x{:02X}, {}); check that the disk "
                            "sits behind a VTX7740 bridge ('vtxflash list' probes every disk)",
                            path, what, status, StatusName(status))};
    case STATUS_SEND_FAILED:
        return {kExitFailedUnchanged,
                fmt::format("{}: {} failed: a sector read of the command packet failed or the "
                            "bridge reported 0xFF; check the cable and the device ({})",
                            path, what,
                            context.DeviceHandle < 0 ? "the device is not open" : "see dmesg")};
    case STATUS_ACK_READ_FAILED:
        return {kExitFailedUnchanged,
                fmt::format("{}: {} failed: the acknowledgement sector could not be read; check "
                            "the device and try again",
                            path, what)};
    default:
        return {kExitFailedUnchanged,
                fmt::format("{}: {} failed with status 0x{:02X} ({}: {})", path, what, status,
                            StatusName(status), StatusMeaning(status))};
    }
}

} // namespace vtx::cli
