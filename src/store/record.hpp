// One update as the history keeps it: a plain row, what the update layer writes and asks about.
#pragma once

#include "base/device_identity.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vtx {

struct UpdateRecord {
    std::string id;
    // The record of the unfinished update this one went on from (the same bridge, found by its
    // flash); empty when there was none. A record that another follows is no longer open.
    std::string follows;
    std::string device;    // the path the update was given
    std::string deviceKey; // DeviceIdentity::Text() of that path: the node, reused by other bridges
    // The bridge's fingerprint: what udev knew of the disk, and the configuration table read
    // before the update (its CRC-32). None in records written before fingerprints were kept; the
    // version before is versionBefore.
    DiskTags tags;
    std::optional<uint32_t> tableCrc32;
    // The CRC-32 of the configuration table the bridge held when the update ended (the one it
    // wrote back, or the one it kept); none while unfinished, where sector 0 was left broken, and
    // in records of earlier versions. `history --bridge` finds a run by either table.
    std::optional<uint32_t> tableCrc32After;
    // The configuration table this update writes (256 hexadecimal digits), so the flash it
    // leaves can be told from another bridge's; empty in older records.
    std::string targetTable;
    std::optional<uint32_t> backupCrc32; // of the backup file as written; none without a backup
    // SHA-256 of the backup as written (64 hexadecimal digits): what tells it from a file made
    // to the same size and CRC-32; empty without a backup and in records of earlier versions.
    std::string backupSha256;
    // While the update is open: the CRC-32 of each chunk of the region before it and of its
    // target (ChunkDigest), so that any user can tell the flash it may have left without reading
    // the backup or the image. Dropped once the flash is whole again.
    std::vector<uint32_t> backupChunks;
    std::vector<uint32_t> targetChunks;
    // The bridge's configuration table from before the first of a chain of unfinished updates
    // (256 hexadecimal digits): written back by the update that finishes the chain.
    std::string savedTable;
    std::string image;
    std::optional<uint32_t> imageCrc32;
    std::string backup; // empty without a backup
    // The backup was taken of a flash that an earlier unfinished update had left mixed: it is no
    // restore point.
    bool backupMixed = false;
    // The backup to restore: the one taken before the first update of a chain of unfinished
    // updates of the device (empty when that one took none).
    std::string restoreBackup;
    bool large = false; // the update covered the large image region
    // The update wrote without reading back (no verify, or the plain writer): a sector it
    // finished may still read erased or partly written, where a write was lost.
    bool unverified = false;
    std::string started; // UTC, ISO 8601
    std::string ended;   // empty while unfinished
    // The outcome's token (OutcomeToken); empty while unfinished.
    std::string result;
    std::string versionBefore; // empty in records written before versions were kept
    // The version before the first update of the chain this record went on from (its own
    // versionBefore when it began one): the version a finished chain went "from".
    std::string chainVersionBefore;
    // What the record's chain went "from": chainVersionBefore, or, for a record that kept none,
    // its own versionBefore.
    [[nodiscard]] const std::string& ChainFrom() const {
        return chainVersionBefore.empty() ? versionBefore : chainVersionBefore;
    }
    std::string versionAfter; // empty unless the update succeeded and the version was read
    // The flash may hold a mix of old and new firmware after this record: set at the start, and
    // cleared by an end that left the flash whole (or by the user forgetting the record).
    bool open = true;
    // A later record went on from this one: its chain continues there.
    bool followed = false;
    // How far the update got. `planned` lists the flash addresses of the sectors it changes, in
    // the order it changes them; empty in records whose update did not keep marks. `reached` is
    // the index in it of the sector last started (-1: none yet), `reachedDone` whether that sector
    // was finished.
    std::vector<uint32_t> planned;
    bool marked = false; // the update kept marks (planned may be empty: nothing to change)
    int reached = -1;
    bool reachedDone = false;
    std::string forgotten; // UTC time the user forgot the record; empty unless forgotten

    bool operator==(const UpdateRecord&) const = default;

    [[nodiscard]] bool LeftFlashMixed() const { return open; }
    // Written before records carried a fingerprint.
    [[nodiscard]] bool Legacy() const { return !tableCrc32.has_value(); }
};

// An open record as the open heads' query reads it, without its bulk: in `record` the tables,
// the digests, the backup's SHA-256 and the table after are empty. Of each digest it keeps the
// first chunk's CRC-32 (none without a digest), which tells most other bridges' flash apart
// without reading the rest; HistoryStore::ById gives the whole record.
struct RecordHead {
    UpdateRecord record;
    std::optional<uint32_t> backupChunk0;
    std::optional<uint32_t> targetChunk0;

    bool operator==(const RecordHead&) const = default;
};

} // namespace vtx
