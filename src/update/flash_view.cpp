// The flash as the rule reads it: chunks from memory or from a device, each read once.
#include "update/bridge_match.hpp"
#include "update/digest.hpp"

#include "base/files.hpp"
#include "base/try.hpp"
#include "firmware/planner.hpp"
#include "firmware/sector_writer.hpp"
#include "protocol/crc.hpp"
#include "update/image.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

namespace vtx {

// Serves flash chunks through a cache, filled on first request by a reader that MemoryFlash or
// DeviceFlash supplies. A failed read is cached as an empty entry, so asking for that address
// again gives null without another attempt.
const std::array<uint8_t, kChunkSize>* FlashView::Chunk(uint32_t address) {
    auto [it, inserted] = cache_.try_emplace(address);
    if (inserted) {
        std::array<uint8_t, kChunkSize> bytes{};
        if (read_ && read_(address, bytes)) {
            it->second = bytes;
        }
    }
    return it->second ? &*it->second : nullptr;
}

// The view keeps only the span, so the memory behind it must outlive the view. A chunk that runs
// past the end is not pieced together: it comes whole from beyond, or fails if there is none.
FlashView MemoryFlash(std::span<const uint8_t> bytes, FlashView::ReadChunk beyond) {
    return FlashView(
        [bytes, beyond = std::move(beyond)](uint32_t address, std::span<uint8_t, kChunkSize> out) {
            if (address + kChunkSize <= bytes.size()) {
                std::copy_n(bytes.begin() + address, kChunkSize, out.begin());
                return true;
            }
            return beyond && beyond(address, out);
        });
}

FlashView DeviceFlash(const DeviceAccess& devices, const std::string& device) {
    struct Opened {
        bool tried = false;
        ContextPtr context;
    };
    // Held by shared pointer so that copies of the reader use one connection. The device is opened
    // at the first chunk asked for, and devices, captured by reference, must still exist then.
    auto opened = std::make_shared<Opened>();
    return FlashView(
        [&devices, device, opened](uint32_t address, std::span<uint8_t, kChunkSize> out) {
            if (!opened->tried) {
                // Set before the attempt, so a failed open is not retried and later chunks simply
                // fail.
                opened->tried = true;
                if (auto context = devices.Open(device)) {
                    opened->context = std::move(*context);
                }
            }
            return opened->context && FlashChannel(*opened->context).ReadChunk(address, out);
        });
}

} // namespace vtx
