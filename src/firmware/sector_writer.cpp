// Erase, write, read back, repair: one sector.
#include "firmware/sector_writer.hpp"

#include "base/try.hpp"
#include "protocol/command.hpp"
#include "protocol/console.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace vtx {
namespace {

// Brings one flash sector to the wanted contents and proves it by reading it back. Each round of
// WriteFlashSector has EraseAndWrite erase the sector and write its chunks, then reads the sector
// into a local buffer and compares it with the wanted bytes. A mismatch starts a new round from
// the erase, while a failed command ends the call at once with its error. Tell passes each step to
// the caller's callback, and an empty callback is allowed.
void Tell(const SectorEvents& events, SectorEvent event) {
    if (events) {
        events(event);
    }
}

// The events of a sector, told once its hold of the exchange has ended (on every way out), so
// that what they do (progress, a question to the device) may use the device.
class EventsAfterHold {
  public:
    explicit EventsAfterHold(const SectorEvents& events) : events_(events) {}
    ~EventsAfterHold() {
        for (const SectorEvent event : told_) {
            Tell(events_, event);
        }
    }
    EventsAfterHold(const EventsAfterHold&) = delete;
    EventsAfterHold& operator=(const EventsAfterHold&) = delete;
    [[nodiscard]] SectorEvents Collector() {
        return [this](SectorEvent event) { told_.push_back(event); };
    }

  private:
    const SectorEvents& events_;
    std::vector<SectorEvent> told_;
};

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
        // An erased chunk already reads as all 0xFF, so writing it would change nothing. No
        // ChunkWritten is told for a skipped chunk, so a caller that counts events sees fewer than
        // the sector's full number.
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
                                            const SectorEvents& outerEvents) {
    std::array<uint8_t, kFlashSectorSize> readBack{};
    // The whole sector, from its erase to its last read-back, in one hold of the exchange: no
    // other process's command comes between (a holder of the device's lock before it delays its
    // start, and one that holds it too long fails the erase, so nothing is erased that cannot then
    // be written), and the read-back's chunks prove each other's answers. Its events are told
    // after the hold, declared first so that they outlive it.
    EventsAfterHold after(outerEvents);
    const SectorEvents events = after.Collector();
    const ExchangeHold hold(flash.Context());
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
        for (uint32_t offset = 0; offset < kFlashSectorSize; offset += kChunkSize) {
            const auto chunk = std::span(readBack).subspan(offset).first<kChunkSize>();
            if (auto read = flash.ReadChunk(address + offset, chunk); !read) {
                Error error = std::move(read.error());
                error.message += " while verifying the sector at " + Hex(address);
                error.flash->step = FlashStep::ReadBack;
                error.flash->changed = true;
                return std::unexpected(std::move(error));
            }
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
