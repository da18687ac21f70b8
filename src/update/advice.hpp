// What to do about a flash an update left mixed, as values each shell words in its own terms: the
// earlier unfinished update a command finds, and the next step after an update that did not
// finish. Nothing here names a command or a control; the image an advice names is checked against
// the CRC-32 recorded when it was written.
#pragma once

#include "store/record.hpp"
#include "update/outcome.hpp"

#include <cstdint>
#include <string>

namespace vtx {

// The image an unfinished update wrote, as the file stands now.
struct ImageNow {
    enum class State : uint8_t {
        Same,       // the file's bytes for the region are the ones the update wrote
        Changed,    // they differ: finishing with it writes other firmware
        Unreadable, // the file cannot be read now (why says so)
        Unknown,    // the record keeps no CRC-32 to compare with
    };
    State state = State::Unknown;
    std::string recordedCrc32; // eight hexadecimal digits, as recorded
    std::string crc32;         // the file's now, with Same and Changed
    std::string why;           // with Unreadable
};

// Loads the image the way an update of that region would (truncated to the region, as an update
// that was asked to truncate wrote it) and compares its CRC-32 with the recorded one.
[[nodiscard]] ImageNow CheckImageNow(const std::string& path, const std::string& recordedCrc32,
                                     bool large);

// An earlier update of the bridge that left its flash mixed, as a command found it.
struct EarlierUpdate {
    // Unverified: every sector was written and none read back, so a lost write is not known.
    enum class End : uint8_t { NeverFinished, Failed, Interrupted, Unverified, UnknownResult };
    std::string device;     // where the bridge is now
    std::string recordedAt; // the node the update was recorded at
    std::string started;    // UTC, ISO 8601
    End end = End::NeverFinished;
    std::string result; // the recorded result token, with UnknownResult
    std::string image;  // finishing it means updating with this file ...
    bool large = false; // ... and this region
    ImageNow imageNow;
    // The backup from before the first update of its chain; empty when that one took none, and
    // never offered when unchecked.
    std::string restoreBackup;
    // Non-empty when nothing tells whether the flash read now is the one it left: why. Then
    // nothing of it is applied unasked, and no undo is offered.
    std::string unchecked;
};

[[nodiscard]] EarlierUpdate EarlierUpdateOf(const std::string& device, const UpdateRecord& record,
                                            const std::string& unchecked = "");

// What to do after an update ended, beside its outcome.
enum class NextStep : uint8_t {
    None,            // the flash is whole (the update finished, or changed nothing)
    Finish,          // run the same update again; no backup is known to be of the flash before
    FinishOrRestore, // run it again, or write back restoreBackup
};

[[nodiscard]] NextStep NextStepOf(const UpdateReport& report);

} // namespace vtx
