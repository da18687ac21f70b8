// Erase, write, read back, repair: one sector.
#include "firmware/sector_writer.hpp"

#include "protocol/command.hpp"
#include "protocol/console.hpp"

#include <algorithm>
#include <array>

namespace vtx {
namespace {

FirmwareFault Changed(FirmwareStep step, uint32_t address, uint32_t status) {
    return FirmwareFault{.step = step, .address = address, .status = status, .flashChanged = true};
}

void Tell(const SectorEvents& events, SectorEvent event) {
    if (events) {
        events(event);
    }
}

// One erase and the writes of its chunks.
std::expected<void, FirmwareFault> EraseAndWrite(CommandContext& context, uint32_t address,
                                                 std::span<const uint8_t, kFlashSectorSize> bytes,
                                                 const SectorWriteOptions& options,
                                                 const SectorEvents& events) {
    ConsolePrintf("Erase 4KB of ROM address = 0x%X\n", address);
    if (const uint32_t status = WithRetries([&] {
            return IFCmdEraseFlashRomSector(context, kCascadeAll, kCascadeAll, address,
                                            options.flashOption);
        });
        status != 0) {
        ConsolePrintf("\nErase 4KB from ROM address 0x%X fail!!!\n", address);
        // A refused erase may still have erased; only an erase that was never sent is harmless,
        // and that cannot be told apart here.
        return std::unexpected(Changed(FirmwareStep::Erase, address, status));
    }
    Tell(events, SectorEvent::Erased);
    ConsolePrintf("Writing firmware file address = 0x%X to VTX7740......\n", address);
    for (uint32_t offset = 0; offset < kFlashSectorSize; offset += kChunkSize) {
        const auto chunk = bytes.subspan(offset).first<kChunkSize>();
        if (options.skip == ChunkSkip::Erased && IsErased(chunk)) {
            continue;
        }
        if (const uint32_t status = WithRetries([&] {
                return IFCmdWriteFlashRom(context, kCascadeAll, kCascadeAll, address + offset,
                                          chunk, options.flashOption);
            });
            status != 0) {
            ConsolePrintf("\nWrite firmware file address = 0x%X to VTX7740 fail!!!\n",
                          address + offset);
            return std::unexpected(Changed(FirmwareStep::WriteChunk, address + offset, status));
        }
        Tell(events, SectorEvent::ChunkWritten);
    }
    return {};
}

} // namespace

bool IsErased(std::span<const uint8_t> bytes) {
    return std::ranges::all_of(bytes, [](uint8_t b) { return b == 0xFF; });
}

std::expected<void, FirmwareFault>
WriteFlashSector(CommandContext& context, uint32_t address,
                 std::span<const uint8_t, kFlashSectorSize> bytes,
                 const SectorWriteOptions& options, const SectorEvents& events) {
    std::array<uint8_t, kFlashSectorSize> readBack{};
    for (int write = 1;; ++write) {
        if (write > 1) {
            Tell(events, SectorEvent::Rewrite);
            ConsolePrintf("\nVerify of ROM address 0x%X fail!!! Writing the sector again\n",
                          address);
        }
        if (auto written = EraseAndWrite(context, address, bytes, options, events); !written) {
            return written;
        }
        if (options.verify == Verification::Off) {
            return {};
        }
        for (uint32_t offset = 0; offset < kFlashSectorSize; offset += kChunkSize) {
            const auto chunk = std::span(readBack).subspan(offset).first<kChunkSize>();
            if (const uint32_t status =
                    ReadFlashChunk(context, address + offset, chunk, options.flashOption);
                status != 0) {
                return std::unexpected(Changed(FirmwareStep::VerifyRead, address + offset, status));
            }
            Tell(events, SectorEvent::ChunkRead);
        }
        if (std::ranges::equal(readBack, bytes)) {
            return {};
        }
        if (write > options.repairs) {
            FirmwareFault fault = Changed(FirmwareStep::Verify, address, 0);
            fault.writes = write;
            return std::unexpected(fault);
        }
    }
}

} // namespace vtx
