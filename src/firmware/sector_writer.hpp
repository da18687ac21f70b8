// The one routine that puts a 4096-byte sector into the flash: erase, write the chunks, read the
// sector back and write it again on a mismatch. The planned writer and the plain writer both run
// it, so both print the same lines and fail the same way.
#pragma once

#include "firmware/flash_channel.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <span>

namespace vtx {

enum class Verification : uint8_t { On, Off };

// Which chunks are written after the erase: all 32, or only those that are not all 0xFF (the
// erase already left those).
enum class ChunkSkip : uint8_t { None, Erased };

struct SectorWriteOptions {
    ChunkSkip skip = ChunkSkip::Erased;
    Verification verify = Verification::On;
    int repairs = 2; // writes after the first when the read-back differs
};

// True when every byte is 0xFF, what an erase leaves.
[[nodiscard]] bool IsErased(std::span<const uint8_t> bytes);

// What the routine did, told after each command that succeeded, so that a caller can count and
// show progress. Rewrite comes before a sector is written again.
enum class SectorEvent : uint8_t { Erased, ChunkWritten, ChunkRead, Rewrite };
using SectorEvents = std::function<void(SectorEvent)>;

// Erases the sector at address (a multiple of 4096) and writes bytes into it, every command by
// the retry rule, printing the erase, write and failure lines. With verification the sector is
// read back and, while it differs, erased and written again up to options.repairs more times.
// The sector is erased, written and read back in one hold of the device's exchange lock; events
// are told once that hold has ended, so a callback may use the device (progress moves by sectors).
// On failure the error names the step and address; the flash counts as changed from the erase on.
[[nodiscard]] std::expected<void, Error>
WriteFlashSector(FlashChannel& flash, uint32_t address,
                 std::span<const uint8_t, kFlashSectorSize> bytes,
                 const SectorWriteOptions& options, const SectorEvents& events = {});

} // namespace vtx
