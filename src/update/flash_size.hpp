// What the bridge's capabilities may say about its flash size, and what an update does with it.
// The layout of the capabilities answer is not known for every bridge: bytes 18 and 19, read as
// KiB with the high byte first, are only a guess. So the size is asked only for the large image
// region, a size is believed only when it is plausible, and only a believed size that is too small
// refuses; anything else goes on with a warning. The normal region is never refused on it.
#pragma once

#include "base/error.hpp"
#include "firmware/flash_channel.hpp"
#include "update/image.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace vtx {

// The flash size the answer would give, when it is plausible: a power of two from 32 KiB to
// 16 MiB. nullopt for anything else (all zero, odd sizes, absurd sizes).
[[nodiscard]] std::optional<uint32_t> PlausibleFlashSize(const CapabilitiesAnswer& answer);

// What the update does with the size: go on silently (nullopt), go on with a warning (its
// text), or refuse (the error, with the remedy of stating the size).
using FlashSizeCheck = std::expected<std::optional<std::string>, Error>;

// answer: the capabilities answer with its data, or nullopt when the bridge did not answer, refused
// or answered without data.
[[nodiscard]] FlashSizeCheck CheckFlashSize(const std::optional<CapabilitiesAnswer>& answer,
                                            ImageRegion region, const std::string& device);

// The same for a flash size the user stated: the capabilities are not asked, nothing is warned,
// and only a stated size too small for the region refuses (with the remedy of the normal region).
[[nodiscard]] FlashSizeCheck CheckStatedFlashSize(uint32_t stated, ImageRegion region,
                                                  const std::string& device);

} // namespace vtx
