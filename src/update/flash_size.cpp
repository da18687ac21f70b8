// The flash-size rule of an update.
#include "update/flash_size.hpp"

#include "base/try.hpp"

namespace vtx {
namespace {

// Decides whether an update of the large region may go on, from either the bridge's own answer or
// a size the user stated. Both checks return at once for the normal region. A reported size must
// first pass the plausibility test, and a missing or implausible one yields a warning instead of
// an error. A stated size skips that test and is only compared with the region.
constexpr size_t kFlashKiBOffset = 18;
constexpr uint32_t kSmallestFlash = 32U * 1024U;
constexpr uint32_t kLargestFlash = 16U * 1024U * 1024U;

} // namespace

std::optional<uint32_t> PlausibleFlashSize(const CapabilitiesAnswer& answer) {
    // High byte first: 0x00 0x80 is 128 KiB, which gives 131072 bytes. The largest value, 65535
    // KiB, still fits in 32 bits once multiplied.
    const uint32_t kib =
        (static_cast<uint32_t>(answer[kFlashKiBOffset]) << 8U) | answer[kFlashKiBOffset + 1];
    const uint32_t bytes = kib * 1024U;
    // The mask test is zero only for a power of two: 96 KiB is 0x18000, and 0x18000 & 0x17FFF
    // leaves 0x10000, so it is rejected. Zero would pass the mask, but the lower bound has already
    // caught it.
    if (bytes < kSmallestFlash || bytes > kLargestFlash || (bytes & (bytes - 1)) != 0) {
        return std::nullopt;
    }
    return bytes;
}

FlashSizeCheck CheckFlashSize(const std::optional<CapabilitiesAnswer>& answer, ImageRegion region,
                              const std::string& device) {
    if (region != ImageRegion::Large) {
        return std::nullopt;
    }
    const uint32_t needed = RegionSize(region);
    const std::string unconfirmed = device + ": the bridge's flash size could not be confirmed";
    const std::string what = " the large image region 0x0-" + Hex(needed - 1) + " (" +
                             std::to_string(needed) + " bytes)";
    if (!answer) {
        return unconfirmed + " (it did not answer GetCapabilities with data); writing" + what +
               " because the large region was asked for";
    }
    const auto size = PlausibleFlashSize(*answer);
    if (!size) {
        return unconfirmed + " (its capabilities answer gives no plausible size); writing" + what +
               " because the large region was asked for";
    }
    // The large region needs 0x1F000 (126976) bytes, so a 64 KiB flash is refused and a 128 KiB
    // one passes without a warning.
    if (*size < needed) {
        return std::unexpected(
            Error{.kind = ErrorKind::Usage,
                  .message = device + ": the image region 0x0-" + Hex(needed - 1) + " (" +
                             std::to_string(needed) +
                             " bytes) does not fit the bridge's flash of " + std::to_string(*size) +
                             " bytes, as its capabilities answer reads (bytes 18-19 in KiB, a "
                             "layout not known for every bridge); nothing was changed",
                  .remedy = Remedy::StateFlashSize});
    }
    return std::nullopt;
}

FlashSizeCheck CheckStatedFlashSize(uint32_t stated, ImageRegion region,
                                    const std::string& device) {
    const uint32_t needed = RegionSize(region);
    // A stated size equal to the region is enough, and it needn't be a power of two.
    if (region != ImageRegion::Large || stated >= needed) {
        return std::nullopt;
    }
    return std::unexpected(Error{
        .kind = ErrorKind::Usage,
        .message = device + ": the image region 0x0-" + Hex(needed - 1) + " (" +
                   std::to_string(needed) + " bytes) does not fit a flash of " +
                   std::to_string(stated) + " bytes, the size stated for it; nothing was changed",
        .remedy = Remedy::NormalRegion});
}

} // namespace vtx
