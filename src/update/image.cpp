// Loading and checking firmware images.
#include "update/image.hpp"

#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/try.hpp"
#include "firmware/firmware.hpp"
#include "protocol/crc.hpp"

#include <algorithm>

namespace vtx {

// Loads an image for a flash region and works out how much of that region it covers. LoadImage
// checks emptiness and size, cuts the image if allowed, and takes the checksum last. ShortImageOf
// needs only a byte count and shares the region sizes with it.
std::string Crc32Text(std::span<const uint8_t> bytes) {
    return Crc32Hex(GetCrc32(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

uint32_t RegionSize(ImageRegion region) {
    return region == ImageRegion::Large ? kLargeImageLimit : kImageLimit;
}

std::optional<ShortImage> ShortImageOf(uint64_t imageBytes, ImageRegion region) {
    const uint32_t size = RegionSize(region);
    const uint64_t sector = 4096;
    // Rounds up to whole sectors: 5000 bytes end at 8192. An image of 57400 bytes ends at 61440,
    // the whole normal region, so it doesn't count as short.
    const uint64_t end = (imageBytes + sector - 1) / sector * sector;
    if (imageBytes == 0 || end >= size) {
        return std::nullopt;
    }
    return ShortImage{.bytes = static_cast<uint32_t>(imageBytes),
                      .keptFrom = static_cast<uint32_t>(end),
                      .regionBytes = size};
}

std::expected<Image, Error> LoadImage(const std::string& path, ImageRegion region,
                                      Oversize oversize) {
    const uint32_t limit = RegionSize(region);
    // The one byte past the limit tells an image that just fits from one that is too large.
    auto contents = VTX_TRY(ReadRegularFile(path, uint64_t{limit} + 1, "image"));
    Image image;
    image.path = path;
    image.fileSize = contents.size;
    image.bytes = std::move(contents.bytes);
    if (image.bytes.empty()) {
        return std::unexpected(
            Error{ErrorKind::Usage, 0, "image " + path + " is empty; nothing would be written"});
    }
    if (image.bytes.size() > limit) {
        if (oversize == Oversize::Refuse) {
            // The bytes read stop at limit + 1, so the reported file size normally gives the true
            // excess; the larger of the two keeps the subtraction below from wrapping.
            const uint64_t size = std::max<uint64_t>(image.fileSize, image.bytes.size());
            return std::unexpected(
                Error{.kind = ErrorKind::Usage,
                      .message = "image " + path + " is " + std::to_string(size) + " bytes, " +
                                 std::to_string(size - limit) + " bytes over the limit of " +
                                 std::to_string(limit),
                      .remedy = region == ImageRegion::Large ? Remedy::Truncate
                                                             : Remedy::LargerRegionOrTruncate});
        }
        image.bytes.resize(limit);
    }
    // Taken after any cut, so it covers the bytes kept and not the whole file.
    image.crc32 = Crc32Text(image.bytes);
    return image;
}

} // namespace vtx
