// Device opening and command-failure messages.
#include "update/device.hpp"

#include "base/files.hpp"
#include "base/try.hpp"
#include "base/whole_disk.hpp"
#include "firmware/firmware.hpp"
#include "protocol/command.hpp"
#include "protocol/status.hpp"
#include "update/lease.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace vtx {
namespace {

// The highest LBA of the command channel is 0x5FFF: a smaller disk cannot sit behind a bridge.
constexpr uint64_t kSmallestDisk = 0x6000ULL * kSectorSize;

} // namespace

std::expected<DeviceIdentity, Error> DeviceNodes::Identity(const std::string& device) const {
    return IdentifyDevice(device);
}

// Looks at the node before opening it, so a path of the wrong kind gets an error saying what to
// give instead. VTX_TRY hands a failed StatDevice back to the caller.
std::expected<ContextPtr, Error> DeviceNodes::Open(const std::string& path) const {
    const struct stat info = VTX_TRY(StatDevice(path));
    if (!S_ISBLK(info.st_mode) && !S_ISREG(info.st_mode)) {
        return std::unexpected(
            Error{ErrorKind::Usage, 0,
                  path + " is not a disk" + (S_ISDIR(info.st_mode) ? " (it is a directory)" : "") +
                      ": give a block device node such as /dev/sdb, or a disk image file"});
    }
    // Only a regular file is measured: st_size does not give a block device's capacity. LBAs count
    // from 0, so a highest one of 0x5FFF needs 0x6000 (24576) sectors.
    if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) < kSmallestDisk) {
        return std::unexpected(
            Error{ErrorKind::NoBridge, 0,
                  path + " is a file of " + std::to_string(info.st_size) +
                      " bytes, too small to be a disk behind a bridge (at least " +
                      std::to_string(kSmallestDisk) + " bytes); check the path"});
    }
    if (S_ISBLK(info.st_mode) && IsPartition(info.st_rdev)) {
        return std::unexpected(
            Error{.kind = ErrorKind::Usage,
                  .message = path + " is a partition; give the whole disk it belongs to",
                  .remedy = Remedy::WholeDisk});
    }
    return OpenChannel(path, options_);
}

DiskTags DeviceNodes::Tags(const std::string& device) const {
    return DiskTags{.backingFile = LoopBackingFileOf(device)};
}

// Asks the open handle and not the name, so the answer belongs to the device already in use even
// if the name has since moved. The context must have a Reader.
DiskTags DeviceNodes::TagsOf(const CommandContext& context, const std::string& /*device*/) const {
    return DiskTags{.backingFile = LoopBackingFileOf(context.Reader->Handle())};
}

// Turns a status into an error and sends nothing itself. The cases sort by who failed: no bridge,
// another process, the device or its cable, or the bridge; a status not listed is reported as the
// bridge's refusal.
Error CommandError(const CommandContext& context, const std::string& path, const std::string& what,
                   uint32_t status) {
    switch (status) {
    case STATUS_ACK_TIMEOUT:
    case STATUS_ACK_UNRECOGNISED:
        return {.kind = ErrorKind::NoBridge,
                .message = path + ": no bridge answered " + what + " (status " + HexByte(status) +
                           ", " + std::string(StatusName(status)) +
                           "); check that the disk sits behind a VTX7740 bridge",
                .remedy = Remedy::ListBridges};
    case STATUS_SEND_FAILED:
        // One status covers both a lock held elsewhere and a failed transfer, so the reader is
        // asked which it was. Without this test a busy device would be reported as a cable or
        // device fault. A context without a Reader gets the general message.
        if (context.Reader && context.Reader->ExchangeBusy()) {
            const std::string holder = context.Reader->ExchangeHolder();
            return {ErrorKind::Busy, EWOULDBLOCK,
                    path + " is busy: " + (holder.empty() ? "another process" : holder) +
                        " has held its exchange lock for more than " +
                        std::to_string(PosixSectorReader::kExchangeWaitMs / 1000) + " s, so " +
                        what +
                        " was not sent; try again when it has finished, or end that process"};
        }
        return {ErrorKind::Device, 0,
                path + ": " + what +
                    " failed: a sector read of the command packet failed or the bridge reported "
                    "0xFF; check the cable and the device (" +
                    (context.DeviceHandle < 0 ? "the device is not open" : "see dmesg") + ")"};
    case STATUS_ACK_READ_FAILED:
        return {ErrorKind::Device, 0,
                path + ": " + what +
                    " failed: the acknowledgement sector could not be read; check the device "
                    "and try again"};
    case STATUS_NO_DATA:
        return {ErrorKind::Bridge, 0,
                path + ": the bridge acknowledged " + what +
                    " without its data (status 0x00); try again"};
    default:
        return {ErrorKind::Bridge, 0,
                path + ": the bridge refused " + what + " with status " + HexByte(status) + " (" +
                    std::string(StatusName(status)) + ": " + std::string(StatusMeaning(status)) +
                    ")"};
    }
}

// The wait for a fresh answer sits inside the retries, so it applies to each attempt and not just
// to the first.
std::expected<void, Error> IdentifyBridge(CommandContext& context, const std::string& path) {
    // One stray or failed read of the acknowledgement sector must not refuse the job.
    const uint32_t status = WithRetries(context, [&] {
        // A lagging bridge may still show the answer before; its own is waited for.
        return WithFreshAnswer(context, [&] { return IFCmdIdentify(context); });
    });
    // The status is what the retries ended with, so a failure that a later attempt made good is
    // not reported.
    if (status != 0) {
        return std::unexpected(CommandError(context, path, "Identify", status));
    }
    return {};
}

// The identity comes from the open context, and the lock is taken through the same context's
// reader, so both concern one device. A failed identity returns before any lease is tried.
std::expected<DeviceLease, Error> LeaseOn(const DeviceAccess& devices, CommandContext& context,
                                          const std::string& device, LeaseMode mode) {
    auto identity = VTX_TRY(devices.IdentityOf(context, device));
    return DeviceLease::Acquire(*context.Reader, std::move(identity), device, mode);
}

// The order matters: the lease comes before Identify, so a device whose lease is refused is sent
// no command from here. If Identify fails, the locals are destroyed in reverse order, the lease
// before the context.
std::expected<LeasedBridge, Error> OpenLeasedBridge(const DeviceAccess& devices,
                                                    const std::string& device, LeaseMode mode) {
    auto context = VTX_TRY(devices.Open(device));
    auto lease = VTX_TRY(LeaseOn(devices, *context, device, mode));
    VTX_TRY_VOID(IdentifyBridge(*context, device));
    // Both move out together. LeasedBridge declares context first, so its lease is also destroyed
    // first, while the context still exists.
    return LeasedBridge{std::move(context), std::move(lease)};
}

// Takes no lease, unlike OpenLeasedBridge: a caller that needs others kept off the device must use
// that one.
std::expected<ContextPtr, Error> OpenBridge(const DeviceAccess& devices, const std::string& path) {
    auto context = VTX_TRY(devices.Open(path));
    VTX_TRY_VOID(IdentifyBridge(*context, path));
    return context;
}

} // namespace vtx
