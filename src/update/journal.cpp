// Bridge ends into the journal through libsystemd's native protocol.
#include "update/journal.hpp"

#include "base/files.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <vector>

namespace vtx {

// Reports how a bridge's job ended as one structured journal entry, and only when standard error
// is a journal stream. The test compares the device and inode numbers in JOURNAL_STREAM with those
// of descriptor 2, since the variable is inherited and remains set after a redirection.
// JournalBridgeEnd runs that test first and counts a process outside the journal as success;
// otherwise it builds the message and fields and hands them over in one call.
bool UnderJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat info {};
    if (stream == nullptr || ::fstat(2, &info) != 0) {
        return false;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
    return std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
           device == static_cast<unsigned long long>(info.st_dev) &&
           inode == static_cast<unsigned long long>(info.st_ino);
}

std::expected<void, Error> JournalBridgeEnd(const BridgeEnd& end) {
    if (!UnderJournal()) {
        return {};
    }
    char seconds[32];
    // Rounds to whole seconds: 12.6 is sent as "13".
    std::snprintf(seconds, sizeof seconds, "%.0f", end.seconds);
    // Empty parts drop out with their punctuation: node "/dev/sdb" with result "success" and
    // nothing else gives "bridge /dev/sdb: success".
    const std::string message =
        "bridge " + end.node + (end.serial.empty() ? "" : " (" + end.serial + ")") + ": " +
        end.result + (end.versionAfter.empty() ? "" : ", version " + end.versionAfter) +
        (end.error.empty() ? "" : ": " + end.error);
    const std::vector<std::string> fields = {
        "MESSAGE=" + message,
        "MESSAGE_ID=" + std::string(kBridgeEndMessageId),
        std::string("PRIORITY=") + (end.failed ? "3" : "6"),
        "VTXFLASH_STATION=" + end.station,
        "VTXFLASH_PORT=" + end.port,
        "VTXFLASH_NODE=" + end.node,
        "VTXFLASH_SERIAL=" + end.serial,
        "VTXFLASH_WWN=" + end.wwn,
        "VTXFLASH_VERSION_BEFORE=" + end.versionBefore,
        "VTXFLASH_VERSION_AFTER=" + end.versionAfter,
        "VTXFLASH_IMAGE=" + end.image,
        "VTXFLASH_IMAGE_SHA256=" + end.imageSha256,
        "VTXFLASH_IMAGE_CRC32=" + end.imageCrc32,
        "VTXFLASH_TABLE_CRC32=" + end.tableCrc32,
        "VTXFLASH_BACKUP=" + end.backup,
        "VTXFLASH_RESULT=" + end.result,
        "VTXFLASH_ERROR=" + end.error,
        std::string("VTXFLASH_SECONDS=") + seconds,
        std::string("VTXFLASH_DOWNGRADE=") + (end.downgrade ? "yes" : "no"),
    };
    // The entries point into the strings of fields, which must stay alive and unmodified until the
    // send returns.
    std::vector<iovec> parts;
    parts.reserve(fields.size());
    for (const auto& field : fields) {
        parts.push_back({const_cast<char*>(field.data()), field.size()});
    }
    // A failed send returns a negative errno, so -sent is the number that the error carries.
    if (const int sent = sd_journal_sendv(parts.data(), static_cast<int>(parts.size())); sent < 0) {
        return std::unexpected(
            Error{ErrorKind::File, -sent,
                  "the journal did not take the entry of " + end.node + ": " + ErrnoText(-sent)});
    }
    return {};
}

} // namespace vtx
