// Firmware image operations on a bridge: write an image file into the flash, save the flash into
// a new file, reset the bridge. Each borrows a context its caller opened, retries every command
// up to three times, and reports its steps as console lines.
#pragma once

#include "base/error.hpp"
#include "firmware/flash_channel.hpp"
#include "protocol/command.hpp"
#include "protocol/packet.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <span>
#include <string>

namespace vtx {

inline constexpr uint32_t kImageLimit = 0xF000;
inline constexpr uint32_t kLargeImageLimit = 0x1F000;
inline constexpr uint32_t kConfigTableSize = 128;

// The window's update progress in percent: WriteFirmwareFile stores it after every sector, the
// window's update worker from the engine's progress; only the thread that runs the write stores
// it while a write runs. Never above 100; 100.0 exactly after a successful write.
extern std::atomic<double> UpdatePro;

// Whose configuration table (flash bytes 0 to 127) a write puts into the flash.
enum class ConfigTable : uint8_t { KeepBridges, TakeFiles };

enum class UpdatePhase : uint8_t { Reading, Erasing, Writing, Verifying };
[[nodiscard]] const char* PhaseName(UpdatePhase phase);

// Percent of a whole write or read: rises from 0 to exactly 100 on success, never goes back.
struct FlashProgress {
    UpdatePhase phase = UpdatePhase::Reading;
    double percent = 0.0;
};
// Called on the thread that runs the operation, between commands.
using ProgressCallback = std::function<void(const FlashProgress&)>;

struct WriterOptions {
    ConfigTable config = ConfigTable::TakeFiles;
    uint32_t limit = kImageLimit; // bytes of the image written at most: 0xF000, or 0x1F000
    bool flashOption = false;     // the option bit of every flash command; the shells never set it
};

// The plain writer over an image already open as file (read from its start; its length is taken
// once, and fewer bytes than that later is a read failure). shownPath is the name in console
// lines. Every sector is erased and all 32 chunks written, in order, without read-back; progress
// is told after every sector, as the share of sectors written.
// A failure is an Error with the flash step and address where it stopped.
[[nodiscard]] std::expected<void, Error> WriteFirmwareStream(CommandContext& context,
                                                             std::FILE* file, const char* shownPath,
                                                             const WriterOptions& options,
                                                             const ProgressCallback& progress = {});

struct ReaderOptions {
    uint32_t length = kImageLimit; // bytes from address 0: 0xF000, or 0x1F000
    bool flashOption = false;
    // After each sector saved: the share of the length read so far, 0 to 100. May be empty.
    std::function<void(double percent)> progress;
};

// The reader into a file that is already open for writing; shownPath is the name in console lines.
// A failure to write the file is an Error of kind File with its errno.
[[nodiscard]] std::expected<void, Error> ReadFirmwareInto(CommandContext& context, int fd,
                                                          const char* shownPath,
                                                          const ReaderOptions& options);

// Writes the image file at path into flash from address 0, sector by sector (erase, then 32
// chunk writes). With keepConfigTable the bridge's own first 128 bytes are written instead of
// the file's. At most 0xF000 bytes (0x1F000 with largeImage); bytes of a sector that the file
// does not supply are written as 0xFF. Stores UpdatePro after every sector. True when every
// sector was erased and written.
[[nodiscard]] bool WriteFirmwareFile(CommandContext& context, const char* path,
                                     bool keepConfigTable, bool largeImage, bool flashOption);

// Saves flash 0 to 0xF000 (0x1F000 with largeImage) into a new file at path; never overwrites or
// follows a link at path. On failure the file keeps the whole sectors read before it.
[[nodiscard]] bool ReadFirmwareImage(CommandContext& context, const char* path, bool largeImage,
                                     bool flashOption);

// Sends Reset up to three times, printing an attempt line before each; the last issue's status
// (0 when one was accepted with status 0x00).
[[nodiscard]] uint32_t ResetBridge(CommandContext& context);

// ResetBridge as true or false.
[[nodiscard]] bool ResetVTX7740(CommandContext& context);

} // namespace vtx
