// Erase, write, read back, repair: one sector.
#include "firmware/sector_writer.hpp"

#include "base/try.hpp"
#include "protocol/command.hpp"
#include "protocol/console.hpp"

#include <algorithm>
#include <array>

namespace vtx {
namespace {

void Tell(const SectorEvents& events, SectorEvent event) {
    if (events) {
        events(event);
    }
}

// One erase and the writes of its chunks.
std::expected<void, Error> EraseAndWrite(FlashChannel& flash, uint32_t address,
                                         std::span<const uint8_t, kFlashSectorSize> bytes,
                                         const SectorWriteOptions& options,
                                         const SectorEvents& events) {
    ConsolePrintf("Erase 4KB of ROM address = 0x%X\n", address);
    if (auto erased = flash.EraseSector(address); !erased) {
        ConsolePrintf("\nErase 4KB from ROM address 0x%X fail!!!\n", address);
        return erased;
    }
    Tell(events, SectorEvent::Erased);
    ConsolePrintf("Writing firmware file address = 0x%X to VTX7740......\n", address);
    for (uint32_t offset = 0; offset < kFlashSectorSize; offset += kChunkSize) {
        const auto chunk = bytes.subspan(offset).first<kChunkSize>();
        if (options.skip == ChunkSkip::Erased && IsErased(chunk)) {
            continue;
        }
        if (auto written = flash.WriteChunk(address + offset, chunk); !written) {
            ConsolePrintf("\nWrite firmware file address = 0x%X to VTX7740 fail!!!\n",
                          address + offset);
            return written;
        }
        Tell(events, SectorEvent::ChunkWritten);
    }
    return {};
}

} // namespace

bool IsErased(std::span<const uint8_t> bytes) {
    return std::ranges::all_of(bytes, [](uint8_t b) { return b == 0xFF; });
}

std::expected<void, Error> WriteFlashSector(FlashChannel& flash, uint32_t address,
                                            std::span<const uint8_t, kFlashSectorSize> bytes,
                                            const SectorWriteOptions& options,
                                            const SectorEvents& events) {
    std::array<uint8_t, kFlashSectorSize> readBack{};
    for (int write = 1;; ++write) {
        if (write > 1) {
            Tell(events, SectorEvent::Rewrite);
            ConsolePrintf("\nVerify of ROM address 0x%X fail!!! Writing the sector again\n",
                          address);
        }
        if (auto written = EraseAndWrite(flash, address, bytes, options, events); !written) {
            return written;
        }
        if (options.verify == Verification::Off) {
            return {};
        }
        {
            // One hold for the read-back: its chunks prove each other's answers. The events are
            // told after it, so that what they do may use the device.
            const ExchangeHold hold(flash.Context());
            for (uint32_t offset = 0; offset < kFlashSectorSize; offset += kChunkSize) {
                const auto chunk = std::span(readBack).subspan(offset).first<kChunkSize>();
                if (auto read = flash.ReadChunk(address + offset, chunk); !read) {
                    Error error = std::move(read.error());
                    error.message += " while verifying the sector at " + Hex(address);
                    error.flash->step = FlashStep::ReadBack;
                    error.flash->changed = true;
                    return std::unexpected(std::move(error));
                }
            }
        }
        for (uint32_t offset = 0; offset < kFlashSectorSize; offset += kChunkSize) {
            Tell(events, SectorEvent::ChunkRead);
        }
        if (std::ranges::equal(readBack, bytes)) {
            return {};
        }
        if (write > options.repairs) {
            return std::unexpected(Error{
                .kind = ErrorKind::Bridge,
                .errnum = 0,
                .message = "the sector at " + Hex(address) +
                           " did not read back as written after " + std::to_string(write) +
                           " writes",
                .status = 0,
                .flash =
                    FlashPlace{.step = FlashStep::Compare, .address = address, .changed = true}});
        }
    }
}

} // namespace vtx
