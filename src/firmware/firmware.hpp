// Firmware image operations on a bridge: write an image file into the flash, save the flash into
// a new file, reset the bridge. Each borrows a context its caller opened, retries every command
// up to three times, and reports its steps as console lines.
#pragma once

#include "protocol/command.hpp"
#include "protocol/packet.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <span>
#include <string>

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

// A result that a firmware operation uses in place of a status when the bridge acknowledged a
// read with status 0x00: the command succeeded by its own rule but delivered no byte, so the data
// the operation needs did not arrive. Outside the byte range of every real status.
inline constexpr uint32_t kNoDataStatus = 0x100;

// Reads one 128-byte chunk of flash by the retry rule; an answer without data counts as a failed
// issue. 0 when the chunk's bytes are in destination.
[[nodiscard]] uint32_t ReadFlashChunk(CommandContext& context, uint32_t address,
                                      std::span<uint8_t, kChunkSize> destination, bool flashOption);

// Words for a firmware operation's status: "status 0xE0 (STATUS_BRIDGE_E0)", or what kNoDataStatus
// means.
[[nodiscard]] std::string DescribeStatus(uint32_t status);

// What went wrong in a writer or reader call, as values: which step, at which flash address, the
// last status, and whether the flash had been changed by then.
enum class FirmwareStep : uint8_t {
    OpenImage,       // the image file could not be opened
    Buffer,          // the 4096-byte buffer could not be obtained
    ReadImage,       // the image file could not be read, or delivered fewer bytes than its length
    ReadConfigTable, // the bridge's configuration table could not be read
    Erase,           // a sector erase failed three times
    WriteChunk,      // a chunk write failed three times
    ReadChunk,       // a chunk read failed three times
    FileExists,      // the backup file already exists
    CreateFile,      // the backup file could not be created
    WriteFile,       // the backup file could not be written
};

struct FirmwareFault {
    FirmwareStep step = FirmwareStep::OpenImage;
    uint32_t address = 0; // flash address of the failing erase, write or read
    uint32_t status = 0;  // the last issue's status, for bridge steps
    int errnum = 0;       // errno, for file steps
    bool flashChanged = false;

    // One sentence: what failed and where ("writing flash at 0x1080 failed three times (...)").
    [[nodiscard]] std::string Describe(const std::string& file) const;
};

// The writer over an image already open as file (read from its start; its length is taken once,
// and fewer bytes than that later is a read failure). shownPath is the name in console lines.
// Same console lines and flash steps as WriteFirmwareFile.
[[nodiscard]] std::expected<void, FirmwareFault>
WriteFirmwareStream(CommandContext& context, std::FILE* file, const char* shownPath,
                    bool keepConfigTable, bool largeImage, bool flashOption);

// The reader into a file that is already open for writing; shownPath is the name in console lines.
[[nodiscard]] std::expected<void, FirmwareFault> ReadFirmwareInto(CommandContext& context, int fd,
                                                                  const char* shownPath,
                                                                  bool largeImage,
                                                                  bool flashOption);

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

// Sends Reset up to three times, printing an attempt line before each; the last issue's status
// (0 when one was accepted with status 0x00).
[[nodiscard]] uint32_t ResetBridge(CommandContext& context);

// ResetBridge as true or false.
[[nodiscard]] bool ResetVTX7740(CommandContext& context);

} // namespace vtx
