// Which bridge a record belongs to. Device nodes are reused (the next disk on a port gets the same
// major:minor, a new FUSE mount the same st_dev), so a record applies to a device only when the
// flash read now is one that the record's update could have left; and a bridge that comes back at
// another node is found again by the same rule.
#pragma once

#include "firmware/firmware.hpp"
#include "protocol/device_access.hpp"
#include "update/state.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vtx {

// A flash read lazily, each chunk at most once: another bridge's flash is usually told apart at
// its first chunk (the configuration table), and only a record that applies costs a read of the
// whole region.
class FlashView {
  public:
    // Fills out with the chunk at address; false when it cannot be read.
    using ReadChunk = std::function<bool(uint32_t address, std::span<uint8_t, kChunkSize> out)>;

    explicit FlashView(ReadChunk read) : read_(std::move(read)) {}

    // The chunk at address (a multiple of 128), or nullptr when it cannot be read.
    [[nodiscard]] const std::array<uint8_t, kChunkSize>* Chunk(uint32_t address);
    [[nodiscard]] size_t ChunksRead() const { return cache_.size(); }

  private:
    ReadChunk read_;
    std::map<uint32_t, std::optional<std::array<uint8_t, kChunkSize>>> cache_;
};

// Over bytes already read; beyond them, from `beyond` when given.
[[nodiscard]] FlashView MemoryFlash(std::span<const uint8_t> bytes,
                                    FlashView::ReadChunk beyond = {});

// Over the device's own read-only context, opened at the first read (so a lookup that finds no
// record never touches the device); every read is one flash read command by the retry rule.
[[nodiscard]] FlashView DeviceFlash(const DeviceAccess& devices, const std::string& device);

// One sector of the flash against a record's update: the backup's sector (Old), the target's
// (New), erased, partly written (each chunk the target's or erased: the sector being changed when
// the update stopped), or none of these.
enum class SectorState : uint8_t { Old, New, Erased, PartlyWritten, Other };
[[nodiscard]] const char* SectorStateName(SectorState state);

enum class Fit : uint8_t {
    Applies, // a flash the update could have left, and not yet its target
    // Every sector as before the update: the update may have stopped before it changed
    // anything, but an untouched bridge of the same batch shows the same flash. Ambiguous.
    AsBefore,
    Finished,    // the flash holds the update's target: nothing is left to warn about
    OtherBridge, // another bridge: another serial or WWN, or a flash the update could not leave
    CannotCheck, // the record's backup or image, or the flash, can no longer be read
};

struct FitResult {
    Fit fit = Fit::CannotCheck;
    std::string why; // for OtherBridge and CannotCheck: what differs, or what cannot be read
    std::vector<SectorState> sectors; // as far as they were classified
};

// The rule on one record: where both udev and the record know a serial or a WWN, they must be
// equal; then every sector of the region is the backup's, the target's, or (one sector at most)
// erased or partly written; and where the record kept marks of how far its update got, every
// sector is what the update had left by then.
[[nodiscard]] FitResult FitOf(const UpdateRecord& record, const DiskTags& tags, FlashView& flash);

// The CRC-32 of every chunk of region: what a record keeps of the flash before and after its
// update.
[[nodiscard]] std::vector<uint32_t> ChunkDigest(std::span<const uint8_t> region);

// A configuration table as records keep it: 256 hexadecimal digits. Parsing gives nullopt for
// anything else.
[[nodiscard]] std::string TableHex(std::span<const uint8_t> table);
[[nodiscard]] std::optional<std::array<uint8_t, kConfigTableSize>>
ParseTableHex(const std::string& hex);

// What tells the record's bridge from the disk without its flash: a serial or a WWN that both
// know and that differ ("the disk's serial is ..., the record's ..."); nullopt when nothing does.
[[nodiscard]] std::optional<std::string> TagsDiffer(const UpdateRecord& record,
                                                    const DiskTags& tags);

// The device asked about.
struct BridgeQuery {
    std::string device;
    std::optional<DeviceIdentity> identity;
    DiskTags tags;
};

struct BridgeRecords {
    // The latest record of the open chain of unfinished updates that applies to this flash, its
    // restoreBackup the backup taken before the first of them; found at this node or, for a
    // bridge that came back at another node, anywhere.
    std::optional<UpdateRecord> unfinished;
    // Non-empty when `unfinished` (a record made at this node) could not be checked against the
    // flash: why. Its saved table is then never applied, and its chain is not continued.
    std::string unchecked;
    // Unfinished updates recorded at this node whose flash this is not: other bridges'. They
    // stay for their own bridges.
    std::vector<UpdateRecord> otherBridges;
    // The id of the newest open record at this node whose target the flash already holds: an
    // update of it was finished where this user could not record it. The next record goes on
    // from it, so it is not checked again.
    std::string finishedId;
    // Unfinished updates recorded at this node whose flash this also is, every sector as
    // before them: a bridge of the same batch looks the same. Nothing of them is used, and they
    // are never closed by this bridge's update.
    std::vector<UpdateRecord> identical;
    // When the flash fits more than one unfinished update: the others (unchecked says so).
    std::vector<UpdateRecord> alsoFits;
    // A damaged history file set aside, or a history that could not be read.
    std::vector<UpdateNotice> notices;
};

// The records of open chains (unfinished updates no later record went on from), newest first,
// each with restoreBackup filled in. Over a whole list of records, oldest first (an older
// history being imported); the database answers the same question with HistoryStore::OpenHeads.
[[nodiscard]] std::vector<UpdateRecord> OpenChains(const std::vector<UpdateRecord>& records);

// The whole record of a head (RecordHead), by its id; nullopt when it cannot be read.
using LoadRecord = std::function<std::optional<UpdateRecord>(const std::string& id)>;

// What is remembered of the bridge behind the query, from the heads of open chains (newest
// first). A head is first told from the flash by its first chunk; only one that may fit is
// loaded whole, through load.
[[nodiscard]] BridgeRecords FindBridgeRecords(const std::vector<RecordHead>& heads,
                                              const BridgeQuery& query, FlashView& flash,
                                              const LoadRecord& load = {});

// The heads of open chains of the user's history and the machine's record together, newest
// first; a record in both once.
struct KnownHistory {
    std::vector<RecordHead> heads;     // see FindBridgeRecords
    std::vector<UpdateNotice> notices; // an import, a damaged file set aside, an unreadable one
    LoadRecord load;                   // a whole record from either history
    // The histories the heads came from, opened once for every question of one command.
    std::vector<std::shared_ptr<const History>> histories;
};
[[nodiscard]] KnownHistory KnownHeads(const StateLocations& state);

// Records in the known histories whose backup has the name of the file at path, newest first.
[[nodiscard]] std::vector<UpdateRecord> RecordsOfBackup(const KnownHistory& known,
                                                        const std::string& path);

// A record's restore point: the backup from before the chain of unfinished updates it went on
// from, else its own backup unless that is of a mixed flash; "" when it has none.
[[nodiscard]] std::string RestorePointOf(const UpdateRecord& record);

// FindBridgeRecords over KnownHeads for a device, reading its flash only where a record asks.
[[nodiscard]] BridgeRecords UnfinishedOn(const DeviceAccess& devices, const StateLocations& state,
                                         const std::string& device);
// The same for the device open in context: its identity, tags and flash come from that one open.
[[nodiscard]] BridgeRecords UnfinishedOn(const DeviceAccess& devices, const StateLocations& state,
                                         CommandContext& context, const std::string& device);

// The backup to put back on a bridge: found only where a record explains the flash beyond doubt.
struct RestorePoint {
    std::string backup; // empty when none is found
    // When more than one record could explain the flash (bridges of one batch look alike) and
    // their backups differ, or only an ambiguous record does: those records. Nothing is chosen.
    std::vector<UpdateRecord> candidates;
};
// The one from before the first update of an open chain that applies, else the restore point of
// the newest record that left this flash: the backup from before the chain of unfinished updates
// it finished, or its own backup of a whole flash (where several such records fit, only when
// their restore points are the same bytes). `closed` are
// candidates from the histories (HistoryStore::BackupsForTable), newest first.
[[nodiscard]] RestorePoint RestorePointFor(const std::vector<RecordHead>& heads,
                                           const std::vector<UpdateRecord>& closed,
                                           const BridgeQuery& query, FlashView& flash,
                                           const LoadRecord& load = {});
// The same over both histories for a device, reading its flash through flash.
[[nodiscard]] RestorePoint RestorePointOn(const StateLocations& state, const BridgeQuery& query,
                                          FlashView& flash, std::vector<UpdateNotice>& notices);

// The notice for an unfinished update of an identical bridge, recorded at the device's node, that
// stays open (BridgeRecords::identical).
[[nodiscard]] UpdateNotice IdenticalBridgeNotice(const UpdateRecord& record);

// The notice for a record made at the device's node that belongs to another bridge.
[[nodiscard]] UpdateNotice OtherBridgeNotice(const std::string& device, const UpdateRecord& record);

// The notices for the records of BridgeRecords::otherBridges and ::identical (newest first): one
// each for a few, one for them all beyond kNoticesOneByOne, with their count.
inline constexpr size_t kNoticesOneByOne = 3;
[[nodiscard]] std::vector<UpdateNotice>
OtherBridgeNotices(const std::string& device, const std::vector<UpdateRecord>& records);
[[nodiscard]] std::vector<UpdateNotice>
IdenticalBridgeNotices(const std::string& device, const std::vector<UpdateRecord>& records);

} // namespace vtx
