// Bridge ends into the journal, in the command line's words for them.
#include "cli/bridge_journal.hpp"

#include "firmware/version.hpp"

#include "base/files.hpp"
#include "update/digest.hpp"
#include "update/image.hpp"

namespace vtx::cli {

// Describes the end of a bridge's run to the journal, and does nothing of the kind when the
// process is not under it. The digests are computed apart from the entries, so a caller can read
// the image once and pass them to JournalEnd for each bridge. JournalEnd gathers disk tags, report
// and outcome into one record, and SendToJournal delivers it.
ImageDigests JournalImageDigests(const std::string& path) {
    if (!UnderJournal()) {
        return {};
    }
    const auto image = ReadRegularFile(path, kLargeImageLimit, "image");
    return image ? ImageDigests{Sha256Text(image->bytes), Crc32Text(image->bytes)} : ImageDigests{};
}

void SendToJournal(Session& session, const BridgeEnd& end) {
    if (auto sent = JournalBridgeEnd(end); !sent) {
        session.Warning(sent.error().message);
    }
}

void JournalEnd(Session& session, const RunResult& result, const std::string& image,
                const ImageDigests& digests, double seconds) {
    if (!UnderJournal()) {
        return;
    }
    const DiskTags tags = session.Access().Tags(result.device);
    // A run may end without a report; the empty one lets the fields below be read without further
    // checks.
    const UpdateReport empty;
    const UpdateReport& report = result.report ? *result.report : empty;
    const std::string outcome = result.OutcomeToken();
    // Any outcome but these two counts as failed, so a new harmless token must be added here.
    const bool failed = outcome != "success" && outcome != "unchanged";
    // The runner's own error comes before the report's message; a run that did not fail leaves the
    // text empty.
    const std::string error = !failed ? "" : result.error ? result.error->message : report.message;
    SendToJournal(session, {.station = "",
                            .port = tags.path,
                            .node = result.device,
                            .serial = tags.serial,
                            .wwn = tags.wwn,
                            .versionBefore = report.versionBefore,
                            .versionAfter = report.versionAfter,
                            .image = image,
                            .imageSha256 = digests.sha256,
                            .imageCrc32 = digests.crc32,
                            .tableCrc32 = report.tableCrc32,
                            .backup = result.backup,
                            .result = outcome,
                            .error = error,
                            .seconds = seconds,
                            .failed = failed,
                            .downgrade = IsDowngrade(report.versionBefore, report.versionAfter)});
}

} // namespace vtx::cli
