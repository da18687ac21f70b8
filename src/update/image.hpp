// A firmware image as the jobs load it, and the image region of the flash it goes into.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vtx {

enum class ImageRegion : uint8_t { Normal, Large }; // 0xF000 or 0x1F000 bytes from address 0
enum class Oversize : uint8_t { Refuse, Truncate }; // an image larger than the region

[[nodiscard]] uint32_t RegionSize(ImageRegion region);

// The CRC-32 of bytes as the tools write it: eight lower-case hexadecimal digits.
[[nodiscard]] std::string Crc32Text(std::span<const uint8_t> bytes);

// A firmware image as loaded: at most the region's bytes of a regular file.
struct Image {
    std::string path;
    std::vector<uint8_t> bytes;
    uint64_t fileSize = 0;
    std::string crc32; // eight hexadecimal digits, of bytes
};

// An image shorter than its region (a file still growing, an interrupted copy, or a real short
// firmware): the update writes it to the end of its last sector, and the sectors after that keep
// their old contents.
struct ShortImage {
    uint32_t bytes = 0;       // what the image holds
    uint32_t keptFrom = 0;    // the first flash address the update leaves as it is
    uint32_t regionBytes = 0; // the region's size
};
[[nodiscard]] std::optional<ShortImage> ShortImageOf(uint64_t imageBytes, ImageRegion region);

// Reads and checks an image: a regular file, not empty, not larger than the region unless
// truncation is asked for. Never reads more than the region and one byte.
[[nodiscard]] std::expected<Image, Error> LoadImage(const std::string& path, ImageRegion region,
                                                    Oversize oversize);

} // namespace vtx
