// Firmware image operations on a bridge: write an image file into the flash, save the flash into
// a new file, reset the bridge. Each borrows a context its caller opened, retries every command
// up to three times, and reports its steps as console lines.
#pragma once

#include "protocol/packet.hpp"

#include <atomic>
#include <cstdint>

namespace vtx {

inline constexpr uint32_t kImageLimit = 0xF000;
inline constexpr uint32_t kLargeImageLimit = 0x1F000;
inline constexpr uint32_t kConfigTableSize = 128;

// Update progress in percent, stored by the writer after every sector and loaded by whoever
// shows it. Never above 100; 100.0 exactly after a successful write.
extern std::atomic<double> UpdatePro;

// Issues a command up to three times, again at once while it returns non-zero; the last status
// decides.
template <class Command> [[nodiscard]] uint32_t WithRetries(Command&& command) {
    uint32_t status = 0;
    for (int issue = 0; issue < 3; ++issue) {
        status = command();
        if (status == 0) {
            break;
        }
    }
    return status;
}

// Writes the image file at path into flash from address 0, sector by sector (erase, then 32
// chunk writes). With keepConfigTable the bridge's own first 128 bytes are written instead of
// the file's. At most 0xF000 bytes (0x1F000 with largeImage); bytes of a sector that the file
// does not supply are written as 0xFF. True when every sector was erased and written.
[[nodiscard]] bool WriteFirmwareFile(CommandContext& context, const char* path,
                                     bool keepConfigTable, bool largeImage, bool flashOption);

// Saves flash 0 to 0xF000 (0x1F000 with largeImage) into a new file at path; never overwrites or
// follows a link at path. On failure the file keeps the whole sectors read before it.
[[nodiscard]] bool ReadFirmwareImage(CommandContext& context, const char* path, bool largeImage,
                                     bool flashOption);

// Sends Reset up to three times; true when one was accepted with status 0x00.
[[nodiscard]] bool ResetVTX7740(CommandContext& context);

} // namespace vtx
