// Verify and backup under a shared lease.
#include "update/flash_jobs.hpp"

#include "base/files.hpp"
#include "base/try.hpp"
#include "firmware/planner.hpp"
#include "update/device.hpp"
#include "update/lease.hpp"

namespace vtx {

std::expected<VerifyReport, Error> VerifyFlash(const DeviceAccess& devices,
                                               const VerifyRequest& request,
                                               const ProgressCallback& progress) {
    const auto image = VTX_TRY(LoadImage(request.image, request.region, request.oversize));
    auto identity = VTX_TRY(devices.Identity(request.device));
    const auto lease = VTX_TRY(
        DeviceLease::Acquire(std::move(identity), request.device, LeaseMode::Shared, "verify"));
    auto context = VTX_TRY(OpenBridge(devices, request.device));
    FlashUpdater reader(*context,
                        PlanOptions{.limit = RegionSize(request.region),
                                    .config = request.config,
                                    .verify = Verification::Off},
                        progress);
    auto current = reader.ReadCurrent();
    if (!current) {
        return std::unexpected(
            Error{ErrorKind::Bridge, 0, request.device + ": " + current.error()});
    }
    const auto target = BuildTarget(image.bytes, *current, request.config);
    return VerifyReport{SectorsToChange(target, *current)};
}

std::expected<uint32_t, Error> BackupFlash(const DeviceAccess& devices, const std::string& device,
                                           const std::string& path, ImageRegion region,
                                           const std::function<void(double percent)>& progress) {
    auto file = VTX_TRY(NewFile::Create(path, "backup"));
    auto identity = VTX_TRY(devices.Identity(device));
    const auto lease =
        VTX_TRY(DeviceLease::Acquire(std::move(identity), device, LeaseMode::Shared, "backup"));
    auto context = VTX_TRY(OpenBridge(devices, device));
    const auto read = ReadFirmwareInto(
        *context, file.Fd(), path.c_str(),
        ReaderOptions{.length = RegionSize(region), .flashOption = false, .progress = progress});
    if (!read) {
        const FirmwareFault& fault = read.error();
        if (fault.step == FirmwareStep::WriteFile) {
            return std::unexpected(file.WriteError(fault.errnum));
        }
        return std::unexpected(Error{ErrorKind::Bridge, 0,
                                     "backup of " + device + " failed: " + fault.Describe(path) +
                                         "; no file was created"});
    }
    VTX_TRY_VOID(file.Commit());
    return RegionSize(region);
}

} // namespace vtx
