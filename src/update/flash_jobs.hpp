// The jobs that only read the flash: compare it with an image, save it into a new file. Both hold
// the device's lease shared, so they never read a flash that is being rewritten.
#pragma once

#include "base/error.hpp"
#include "firmware/firmware.hpp"
#include "protocol/device_access.hpp"
#include "update/image.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace vtx {

struct VerifyReport {
    std::vector<uint32_t> differing; // sectors whose contents differ from the image
    // The bridge's configuration table (bytes 0-127) reads as erased: kept as the bridge's, it
    // would "match" whatever it is, but a bridge without its table is not one that holds the image.
    bool tableErased = false;
    uint32_t compared = 0; // bytes from address 0: the image's, to the end of its last sector
    [[nodiscard]] bool Matches() const { return differing.empty() && !tableErased; }
};

struct VerifyRequest {
    std::string device;
    std::string image;
    ImageRegion region = ImageRegion::Normal;
    Oversize oversize = Oversize::Refuse;
    ConfigTable config = ConfigTable::KeepBridges; // TakeFiles compares the table too
};

// Compares the flash with an image; the configuration table is compared only with
// ConfigTable::TakeFiles.
[[nodiscard]] std::expected<VerifyReport, Error> VerifyFlash(const DeviceAccess& devices,
                                                             const VerifyRequest& request,
                                                             const ProgressCallback& progress = {});

// Saves the flash region into a new file: the file appears only when whole. Gives the number of
// bytes saved.
[[nodiscard]] std::expected<uint32_t, Error>
BackupFlash(const DeviceAccess& devices, const std::string& device, const std::string& path,
            ImageRegion region, const std::function<void(double percent)>& progress = {});

} // namespace vtx
