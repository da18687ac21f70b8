// Verify and backup under a shared lease.
#include "update/flash_jobs.hpp"

#include "base/files.hpp"
#include "base/try.hpp"
#include "firmware/planner.hpp"
#include "update/device.hpp"
#include "update/lease.hpp"

#include <algorithm>

namespace vtx {

// Both jobs hold a shared lease and the open bridge in locals, so the two last until the function
// returns. VerifyFlash loads the image before it opens the device, so an unusable image fails
// without touching the bridge. It then reads the flash, builds the target from the image and that
// reading, and reports the sectors where they differ. BackupFlash streams the flash straight into
// a new file and commits it as its last step.
std::expected<VerifyReport, Error> VerifyFlash(const DeviceAccess& devices,
                                               const VerifyRequest& request,
                                               const ProgressCallback& progress) {
    const auto image = VTX_TRY(LoadImage(request.image, request.region, request.oversize));
    auto [context, lease] = VTX_TRY(OpenLeasedBridge(devices, request.device, LeaseMode::Shared));
    FlashUpdater reader(*context,
                        PlanOptions{.limit = RegionSize(request.region),
                                    .config = request.config,
                                    .verify = Verification::Off},
                        progress);
    auto current = reader.ReadCurrent();
    if (!current) {
        Error error = std::move(current.error());
        error.kind = ErrorKind::Bridge; // a bridge answered before: this is its failure
        error.message = request.device + ": " + error.message;
        return std::unexpected(std::move(error));
    }
    const auto target = BuildTarget(image.bytes, *current, request.config);
    // Under KeepBridges the target takes its table from the reading itself, so the sector
    // comparison can't show an erased one. Under TakeFiles the flag stays false, because the table
    // is then compared with the rest.
    const bool tableErased = request.config == ConfigTable::KeepBridges &&
                             std::all_of(current->begin(), current->begin() + kConfigTableSize,
                                         [](uint8_t b) { return b == 0xFF; });
    return VerifyReport{.differing = SectorsToChange(target, *current),
                        .tableErased = tableErased,
                        .compared = static_cast<uint32_t>(target.size())};
}

std::expected<uint32_t, Error> BackupFlash(const DeviceAccess& devices, const std::string& device,
                                           const std::string& path, ImageRegion region,
                                           const std::function<void(double percent)>& progress) {
    // Created before the device is opened, so a path that can't be used fails before any lease is
    // taken.
    auto file = VTX_TRY(NewFile::Create(path, "backup"));
    auto [context, lease] = VTX_TRY(OpenLeasedBridge(devices, device, LeaseMode::Shared));
    const auto read = ReadFirmwareInto(
        *context, file.Fd(), path.c_str(),
        ReaderOptions{.length = RegionSize(region), .flashOption = false, .progress = progress});
    if (!read) {
        const Error& error = read.error();
        // The read can fail on either side. A File error goes through the new file, which words it
        // from the errnum; anything else is reported as the bridge's, with its status and flash
        // details carried over.
        if (error.kind == ErrorKind::File) {
            return std::unexpected(file.WriteError(error.errnum));
        }
        return std::unexpected(Error{.kind = ErrorKind::Bridge,
                                     .errnum = 0,
                                     .message = "backup of " + device + " failed: " +
                                                error.message + "; no file was created",
                                     .status = error.status,
                                     .flash = error.flash});
    }
    // Reached only after the whole region was read. The earlier returns skip it, and their "no
    // file was created" relies on that.
    VTX_TRY_VOID(file.Commit());
    return RegionSize(region);
}

} // namespace vtx
