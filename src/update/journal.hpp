// Each bridge's end as a structured entry of the journal, when the process runs under it (a
// service's standard error is the journal's): a fixed MESSAGE_ID and VTXFLASH_* fields that a
// line gathers from every station with the journal's own upload and remote services.
#pragma once

#include "base/error.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace vtx {

// journalctl MESSAGE_ID=... finds every bridge's end.
inline constexpr std::string_view kBridgeEndMessageId = "3b8e5c1f0a7d4e29b6c0f4a1d2e3c5b7";

struct BridgeEnd {
    std::string station; // the station's name, or "" outside a station
    std::string port;    // udev's ID_PATH
    std::string node;
    std::string serial;
    std::string wwn;
    std::string versionBefore;
    std::string versionAfter;
    std::string image;
    std::string imageSha256;
    std::string imageCrc32;
    std::string tableCrc32;
    std::string backup;
    std::string result; // the outcome's token, or "skipped"
    std::string error;  // why it failed or was skipped; "" on success
    double seconds = 0;
    bool failed = false;    // an error's priority
    bool downgrade = false; // the version after is lower than before
};

// Whether standard error is the journal's: $JOURNAL_STREAM names its device and inode.
[[nodiscard]] bool UnderJournal();

// Sends the entry when under the journal; nothing otherwise. An error says why it could not be
// sent.
[[nodiscard]] std::expected<void, Error> JournalBridgeEnd(const BridgeEnd& end);

} // namespace vtx
