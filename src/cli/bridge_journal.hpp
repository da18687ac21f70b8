// Each bridge's end in the journal, as every command that ends one says it: the station, and
// update of one bridge, several or all.
#pragma once

#include "cli/session.hpp"
#include "update/journal.hpp"
#include "update/update_runner.hpp"

#include <string>

namespace vtx::cli {

// The image's digests, as the entries carry them.
struct ImageDigests {
    std::string sha256;
    std::string crc32;
};

// The digests of the image at path, read once for a run and only when the run is under the
// journal (empty otherwise, or where it cannot be read).
[[nodiscard]] ImageDigests JournalImageDigests(const std::string& path);

// Sends the end when under the journal; a send that fails is a warning.
void SendToJournal(Session& session, const BridgeEnd& end);

// A bridge's end as the runner gave it, outside a station.
void JournalEnd(Session& session, const RunResult& result, const std::string& image,
                const ImageDigests& digests, double seconds);

} // namespace vtx::cli
