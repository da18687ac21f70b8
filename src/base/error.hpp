// The one error type of the project's interfaces above the protocol: what kind of failure, the
// errno or bridge status behind it when there is one, where in the flash it stopped, and a message
// a user can act on (what failed, on which device or file, what next).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vtx {

enum class ErrorKind : uint8_t {
    Usage,     // the request itself is wrong (bad argument, bad image)
    File,      // a file could not be read, created or written
    Exists,    // a file that must be new already exists
    Device,    // the device could not be opened or read
    NoBridge,  // nothing answered as a bridge on the device
    Bridge,    // the bridge answered with a failure
    Busy,      // another process holds the device
    Cancelled, // the user declined
    Internal,  // should not happen; the message says what
};

// Where a flash operation stopped, for a failure inside one: the step, the flash address, and
// whether the flash had been changed by then (from the first erase on it has, since a refused
// erase may still have erased).
enum class FlashStep : uint8_t {
    ImageRead, // the image file failed before the sector at the address was touched
    Read,      // a chunk read failed three times
    Erase,     // a sector erase failed three times
    Write,     // a chunk write failed three times
    ReadBack,  // a chunk read of a sector's read-back failed three times
    Compare,   // the sector did not read back as written, however often it was written
};

struct FlashPlace {
    FlashStep step = FlashStep::Read;
    uint32_t address = 0;
    bool changed = false;
};

// What the user can ask for to get past a refusal. The message says what is wrong; each shell
// names the remedy in its own terms (a flag of the command line, a control of the window).
enum class Remedy : uint8_t {
    None,
    LargerRegionOrTruncate, // the image is over the normal region: the large one, or truncate
    Truncate,               // the image is over the large region: write only its first bytes
    NormalRegion,           // the large region does not fit the flash: update without it
    ForeignTable,           // write another bridge's configuration table on purpose
    BackupPath,             // name the backup file
    SkipRecord,             // update without a record
    WholeDisk,              // a partition was given: the disk listing shows the whole disks
    ListBridges,            // nothing answered: the listing probes every disk
    PasswordGrant,          // the desktop refused: the password grant reads the disks instead
    AllowBlank,             // the image is blank (all 0xFF): write it only when asked plainly
    StateFlashSize,         // the flash size read from the bridge is too small: state the real one
};

struct Error {
    ErrorKind kind = ErrorKind::Internal;
    int errnum = 0; // errno when a system call failed, else 0
    std::string message;
    uint32_t status = 0;             // the last status of a failed bridge command, else 0
    std::optional<FlashPlace> flash; // set for a failure inside a flash operation
    Remedy remedy = Remedy::None;
};

} // namespace vtx
