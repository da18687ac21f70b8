// The rule that ties a record to the flash it could have left, and the lookups built on it.
#include "update/bridge_match.hpp"
#include "update/digest.hpp"

#include "base/files.hpp"
#include "base/try.hpp"
#include "firmware/planner.hpp"
#include "firmware/sector_writer.hpp"
#include "protocol/crc.hpp"
#include "update/image.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

namespace vtx {
namespace {

constexpr uint32_t kChunksPerSector = kFlashSectorSize / kChunkSize;

// The bytes of a text of hexadecimal digit pairs; empty when it is anything else.
std::vector<uint8_t> BytesOfHex(const std::string& text) {
    const auto digit = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    std::vector<uint8_t> bytes;
    if (text.size() % 2 != 0) {
        return bytes;
    }
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return {};
        }
        bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return bytes;
}

bool SameBytes(const std::array<uint8_t, kChunkSize>& chunk, std::span<const uint8_t> expected) {
    return std::equal(chunk.begin(), chunk.end(), expected.begin());
}

std::string Differs(const char* what, const std::string& now, const std::string& recorded) {
    return std::string("the disk's ") + what + " is " + now + ", the record's " + recorded;
}

// What a chunk of the flash read now is, by its index in the region: the backup's, the target's.
struct ChunkMatch {
    bool old = false;
    bool asNew = false;
};
using MatchChunk =
    std::function<ChunkMatch(uint32_t index, const std::array<uint8_t, kChunkSize>&)>;

// Whether the sectors, as classified, are what the update could have left as far as its marks
// say it got: every planned sector before the one last started is the target's (or, written
// without read-back, erased or partly written), that one (unless done) anything the rule allows,
// and every later one still the backup's. "" when they are, else what differs.
std::string AgainstMarks(const UpdateRecord& record, const std::vector<SectorState>& states,
                         const std::vector<bool>& isNew) {
    if (!record.marked) {
        return "";
    }
    std::map<uint32_t, size_t> position;
    for (size_t i = 0; i < record.planned.size(); ++i) {
        position.emplace(record.planned[i] / kFlashSectorSize, i);
    }
    const auto reached = static_cast<long>(record.reached);
    for (size_t sector = 0; sector < states.size(); ++sector) {
        const auto at = position.find(static_cast<uint32_t>(sector));
        const std::string where = Hex(static_cast<uint32_t>(sector * kFlashSectorSize));
        if (at == position.end()) {
            continue; // not changed by the update: the rule already wants it old or new
        }
        const auto index = static_cast<long>(at->second);
        const bool done = index < reached || (index == reached && record.reachedDone);
        // Without a read-back a finished sector is only erased and written: a lost write leaves
        // it erased or partly written.
        const bool written = record.unverified && (states[sector] == SectorState::Erased ||
                                                   states[sector] == SectorState::PartlyWritten);
        if (done && !isNew[sector] && !written) {
            return "the update had finished the sector at " + where + ", but it reads " +
                   SectorStateName(states[sector]);
        }
        if (index > reached && states[sector] != SectorState::Old) {
            return "the update had not reached the sector at " + where + ", but it reads " +
                   SectorStateName(states[sector]);
        }
    }
    return "";
}

// The rule over a region of `size` bytes.
FitResult FitAgainst(const UpdateRecord& record, uint32_t size, const MatchChunk& match,
                     FlashView& flash) {
    FitResult result;
    unsigned changing = 0;
    bool allNew = true;
    bool allOld = true;
    std::vector<bool> newSectors;
    for (uint32_t sector = 0; sector < size; sector += kFlashSectorSize) {
        bool isOld = true;
        bool isNew = true;
        bool isErased = true;
        bool isPartly = true;
        for (uint32_t chunk = 0; chunk < kChunksPerSector; ++chunk) {
            const uint32_t address = sector + chunk * kChunkSize;
            const auto* bytes = flash.Chunk(address);
            if (bytes == nullptr) {
                result.fit = Fit::CannotCheck;
                result.why = "the flash could not be read at " + Hex(address);
                return result;
            }
            const bool erased = IsErased(*bytes);
            const ChunkMatch matched = match(address / kChunkSize, *bytes);
            isOld = isOld && matched.old;
            isNew = isNew && matched.asNew;
            isErased = isErased && erased;
            isPartly = isPartly && (matched.asNew || erased);
            if (!isOld && !isNew && !isPartly) {
                break;
            }
        }
        const SectorState state = isOld      ? SectorState::Old
                                  : isNew    ? SectorState::New
                                  : isErased ? SectorState::Erased
                                  : isPartly ? SectorState::PartlyWritten
                                             : SectorState::Other;
        result.sectors.push_back(state);
        newSectors.push_back(isNew);
        allNew = allNew && isNew;
        allOld = allOld && isOld;
        if (state == SectorState::Erased || state == SectorState::PartlyWritten) {
            ++changing;
        }
        // One sector is in the middle of its change at a time; an update that did not read back
        // may have lost writes in any of those it finished (the marks then say which may).
        if (state == SectorState::Other || (changing > 1 && !record.unverified)) {
            result.fit = Fit::OtherBridge;
            result.why = state == SectorState::Other
                             ? "the flash at " + Hex(sector) +
                                   " is neither the backup's, the image's, erased nor partly "
                                   "written"
                             : "the flash has more than one sector that is erased or partly "
                               "written (at " +
                                   Hex(sector) + ")";
            return result;
        }
    }
    if (allNew) {
        result.fit = Fit::Finished;
        return result;
    }
    if (const std::string why = AgainstMarks(record, result.sectors, newSectors); !why.empty()) {
        result.fit = Fit::OtherBridge;
        result.why = why;
        return result;
    }
    // Every sector as before the update: an untouched bridge of the same batch shows this too,
    // unless the flash before was itself one an earlier unfinished update had mixed.
    result.fit = allOld && !record.backupMixed ? Fit::AsBefore : Fit::Applies;
    return result;
}

// Against a backup and a target in memory; target may be shorter than the region (an image
// smaller than it): the sectors beyond stay the backup's.
FitResult FitAgainst(const UpdateRecord& record, std::span<const uint8_t> old,
                     std::span<const uint8_t> target, FlashView& flash) {
    return FitAgainst(
        record, static_cast<uint32_t>(old.size()),
        [&](uint32_t index, const std::array<uint8_t, kChunkSize>& chunk) {
            const size_t offset = size_t{index} * kChunkSize;
            const auto expected = offset < target.size() ? target : old;
            return ChunkMatch{.old = SameBytes(chunk, old.subspan(offset, kChunkSize)),
                              .asNew = SameBytes(chunk, expected.subspan(offset, kChunkSize))};
        },
        flash);
}

uint32_t ChunkCrc(const std::array<uint8_t, kChunkSize>& chunk) {
    return GetCrc32(chunk.data(), kChunkSize);
}

// Eight hexadecimal digits per CRC; empty when the text is not that.
std::vector<uint32_t> ParseCrcs(const std::string& text) {
    const auto bytes = BytesOfHex(text);
    std::vector<uint32_t> crcs;
    if (bytes.empty() || bytes.size() % 4 != 0) {
        return crcs;
    }
    for (size_t i = 0; i < bytes.size(); i += 4) {
        crcs.push_back(uint32_t{bytes[i]} << 24U | uint32_t{bytes[i + 1]} << 16U |
                       uint32_t{bytes[i + 2]} << 8U | bytes[i + 3]);
    }
    return crcs;
}

bool Followed(const std::vector<UpdateRecord>& records, size_t index) {
    const UpdateRecord& record = records[index];
    for (size_t later = index + 1; later < records.size(); ++later) {
        const UpdateRecord& other = records[later];
        if (!record.id.empty() && other.follows == record.id) {
            return true;
        }
        // Records written before fingerprints were kept went on from the last one at their node.
        if (record.Legacy() && other.Legacy() && !record.deviceKey.empty() &&
            other.deviceKey == record.deviceKey) {
            return true;
        }
    }
    return false;
}

// restoreBackup of an open record, for older records that did not keep it: the backup of the
// first record of the chain of unfinished updates at the node.
std::string ChainRestoreBackup(const std::vector<UpdateRecord>& records, size_t index) {
    if (!records[index].restoreBackup.empty() || !records[index].Legacy()) {
        return records[index].restoreBackup;
    }
    const UpdateRecord* first = &records[index];
    for (size_t i = index; i-- > 0;) {
        const UpdateRecord& earlier = records[i];
        if (!earlier.Legacy() || earlier.deviceKey != records[index].deviceKey) {
            continue;
        }
        if (!earlier.LeftFlashMixed()) {
            break;
        }
        first = &earlier;
    }
    return RestorePointOf(*first);
}

// What tells the record's bridge from the disk without its flash: a serial or a WWN that both
// know and that differ. "" when nothing does.
std::string TagsDiffer(const UpdateRecord& record, const DiskTags& tags) {
    if (!record.tags.serial.empty() && !tags.serial.empty() && record.tags.serial != tags.serial) {
        return Differs("serial", tags.serial, record.tags.serial);
    }
    if (!record.tags.wwn.empty() && !tags.wwn.empty() && record.tags.wwn != tags.wwn) {
        return Differs("WWN", tags.wwn, record.tags.wwn);
    }
    return "";
}

// The CRC-32 of the flash's first chunk, read once however many records ask; "" when the chunk
// cannot be read or is erased (a sector 0 being changed), where a first chunk tells nothing.
class FirstChunk {
  public:
    explicit FirstChunk(FlashView& flash) : flash_(flash) {}
    const std::string& Crc() {
        if (!crc_) {
            const auto* chunk = flash_.Chunk(0);
            crc_ = chunk == nullptr || IsErased(*chunk) ? std::string() : Crc32Text(*chunk);
        }
        return *crc_;
    }

  private:
    FlashView& flash_;
    std::optional<std::string> crc_;
};

// Whether a partial record is told apart from the flash without its bulk: another serial or WWN,
// or a first chunk that is neither the record's before nor after, nor erased, as the rule would
// find it at its first chunk.
bool FirstChunkRules(const UpdateRecord& record, const DiskTags& tags, FirstChunk& first) {
    if (!TagsDiffer(record, tags).empty()) {
        return true;
    }
    if (record.backupChunks.size() != 8 || record.targetChunks.size() != 8) {
        return false; // no digest: the rule reads the backup and the image
    }
    const std::string& crc = first.Crc();
    return !crc.empty() && crc != record.backupChunks && crc != record.targetChunks;
}

bool AtNode(const UpdateRecord& record, const BridgeQuery& query) {
    if (query.identity && !record.deviceKey.empty()) {
        return query.identity->SharesKeyWith(DeviceIdentity::FromText(record.deviceKey));
    }
    return record.device == query.device;
}

} // namespace

std::optional<std::array<uint8_t, kConfigTableSize>> ParseTableHex(const std::string& hex) {
    const auto bytes = BytesOfHex(hex);
    if (bytes.size() != kConfigTableSize) {
        return std::nullopt;
    }
    std::array<uint8_t, kConfigTableSize> table{};
    std::ranges::copy(bytes, table.begin());
    return table;
}

std::string TableHex(std::span<const uint8_t> table) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const uint8_t byte : table.first(kConfigTableSize)) {
        hex += kDigits[byte >> 4U];
        hex += kDigits[byte & 0xFU];
    }
    return hex;
}

const std::array<uint8_t, kChunkSize>* FlashView::Chunk(uint32_t address) {
    auto [it, inserted] = cache_.try_emplace(address);
    if (inserted) {
        std::array<uint8_t, kChunkSize> bytes{};
        if (read_ && read_(address, bytes)) {
            it->second = bytes;
        }
    }
    return it->second ? &*it->second : nullptr;
}

FlashView MemoryFlash(std::span<const uint8_t> bytes, FlashView::ReadChunk beyond) {
    return FlashView(
        [bytes, beyond = std::move(beyond)](uint32_t address, std::span<uint8_t, kChunkSize> out) {
            if (address + kChunkSize <= bytes.size()) {
                std::copy_n(bytes.begin() + address, kChunkSize, out.begin());
                return true;
            }
            return beyond && beyond(address, out);
        });
}

FlashView DeviceFlash(const DeviceAccess& devices, const std::string& device) {
    struct Opened {
        bool tried = false;
        ContextPtr context;
    };
    auto opened = std::make_shared<Opened>();
    return FlashView(
        [&devices, device, opened](uint32_t address, std::span<uint8_t, kChunkSize> out) {
            if (!opened->tried) {
                opened->tried = true;
                if (auto context = devices.Open(device)) {
                    opened->context = std::move(*context);
                }
            }
            return opened->context && FlashChannel(*opened->context).ReadChunk(address, out);
        });
}

const char* SectorStateName(SectorState state) {
    switch (state) {
    case SectorState::Old:
        return "old";
    case SectorState::New:
        return "new";
    case SectorState::Erased:
        return "erased";
    case SectorState::PartlyWritten:
        return "partly written";
    case SectorState::Other:
        break;
    }
    return "other";
}

FitResult FitOf(const UpdateRecord& record, const DiskTags& tags, FlashView& flash) {
    if (std::string why = TagsDiffer(record, tags); !why.empty()) {
        return {Fit::OtherBridge, std::move(why), {}};
    }
    // The record's own digest of the flash before and after: no file needs to be read, so the
    // check holds for every user, also one who cannot read the backup.
    const auto before = ParseCrcs(record.backupChunks);
    const auto after = ParseCrcs(record.targetChunks);
    if (!before.empty() && before.size() == after.size() &&
        (before.size() * kChunkSize == kImageLimit ||
         before.size() * kChunkSize == kLargeImageLimit)) {
        return FitAgainst(
            record, static_cast<uint32_t>(before.size() * kChunkSize),
            [&](uint32_t index, const std::array<uint8_t, kChunkSize>& chunk) {
                const uint32_t crc = ChunkCrc(chunk);
                return ChunkMatch{.old = crc == before[index], .asNew = crc == after[index]};
            },
            flash);
    }
    if (record.backup.empty()) {
        return {Fit::CannotCheck, "the update took no backup to compare the flash with", {}};
    }
    const auto backup = ReadRegularFile(record.backup, kLargeImageLimit, "backup");
    if (!backup) {
        return {Fit::CannotCheck,
                "its backup " + record.backup + " can no longer be read (" +
                    backup.error().message + ")",
                {}};
    }
    const auto& old = backup->bytes;
    if (old.size() != kImageLimit && old.size() != kLargeImageLimit) {
        return {Fit::CannotCheck,
                "its backup " + record.backup + " is " + std::to_string(old.size()) +
                    " bytes, not a whole backup",
                {}};
    }
    if ((!record.backupCrc32.empty() && Crc32Text(old) != record.backupCrc32) ||
        (!record.backupSha256.empty() && Sha256Text(old) != record.backupSha256)) {
        return {Fit::CannotCheck, "its backup " + record.backup + " has changed since", {}};
    }
    const auto image = LoadImage(
        record.image, old.size() == kImageLimit ? ImageRegion::Normal : ImageRegion::Large,
        Oversize::Truncate);
    if (!image) {
        return {Fit::CannotCheck,
                "its image " + record.image + " can no longer be read (" + image.error().message +
                    ")",
                {}};
    }
    if (!record.imageCrc32.empty() && image->crc32 != record.imageCrc32) {
        return {Fit::CannotCheck, "its image " + record.image + " has changed since", {}};
    }
    std::vector<uint8_t> target = BuildTarget(image->bytes, old, ConfigTable::KeepBridges);
    if (const auto table = ParseTableHex(record.targetTable)) {
        std::ranges::copy(*table, target.begin());
        return FitAgainst(record, old, target, flash);
    }
    // An older record does not say which table the update wrote: the bridge's, the image's, or
    // the one saved before an earlier unfinished update. The best fit of the three decides.
    std::vector<std::vector<uint8_t>> tables{
        std::vector<uint8_t>(old.begin(), old.begin() + 128),
        std::vector<uint8_t>(image->bytes.begin(), image->bytes.begin() + 128)};
    if (!record.restoreBackup.empty()) {
        if (const auto saved = ReadRegularFile(record.restoreBackup, kLargeImageLimit, "backup");
            saved && saved->bytes.size() >= kConfigTableSize) {
            tables.emplace_back(saved->bytes.begin(), saved->bytes.begin() + kConfigTableSize);
        }
    }
    FitResult best;
    best.fit = Fit::OtherBridge;
    for (const auto& table : tables) {
        std::ranges::copy(table, target.begin());
        FitResult result = FitAgainst(record, old, target, flash);
        if (result.fit == Fit::Finished || result.fit == Fit::CannotCheck) {
            return result;
        }
        if (result.fit == Fit::Applies ||
            (result.fit == Fit::AsBefore && best.fit != Fit::Applies) || best.why.empty()) {
            best = std::move(result);
        }
    }
    return best;
}

std::string ChunkDigest(std::span<const uint8_t> region) {
    std::string text;
    text.reserve(region.size() / kChunkSize * 8);
    for (size_t offset = 0; offset + kChunkSize <= region.size(); offset += kChunkSize) {
        text += Crc32Text(region.subspan(offset, kChunkSize));
    }
    return text;
}

std::vector<UpdateRecord> OpenChains(const std::vector<UpdateRecord>& records) {
    std::vector<UpdateRecord> open;
    for (size_t i = records.size(); i-- > 0;) {
        if (records[i].LeftFlashMixed() && !Followed(records, i)) {
            UpdateRecord record = records[i];
            record.restoreBackup = ChainRestoreBackup(records, i);
            open.push_back(std::move(record));
        }
    }
    return open;
}

BridgeRecords FindBridgeRecords(const std::vector<UpdateRecord>& heads, const BridgeQuery& query,
                                FlashView& flash, const LoadRecord& load) {
    BridgeRecords found;
    std::vector<UpdateRecord> applying;
    std::optional<UpdateRecord> unchecked;
    std::string why;
    FirstChunk first(flash);
    // This node's records first: the common case of the same bridge at the same port.
    for (const bool here : {true, false}) {
        for (const auto& head : heads) {
            if (AtNode(head, query) != here || (!here && head.Legacy())) {
                continue;
            }
            std::optional<UpdateRecord> whole;
            FitResult result;
            if (head.partial && FirstChunkRules(head, query.tags, first)) {
                result.fit = Fit::OtherBridge;
            } else if (head.partial && !(whole = load ? load(head.id) : std::nullopt)) {
                result.fit = Fit::CannotCheck;
                result.why = "the record " + head.id + " could not be read whole";
            } else {
                result = FitOf(whole ? *whole : head, query.tags, flash);
            }
            const UpdateRecord& record = whole ? *whole : head;
            if (result.fit == Fit::Applies) {
                applying.push_back(record);
            } else if (!here) {
                continue;
            } else if (result.fit == Fit::AsBefore) {
                found.identical.push_back(record);
            } else if (result.fit == Fit::Finished && found.finishedId.empty()) {
                found.finishedId = record.id;
            } else if (result.fit == Fit::OtherBridge) {
                found.otherBridges.push_back(record);
            } else if (result.fit == Fit::CannotCheck && !unchecked) {
                unchecked = record;
                why = result.why;
            }
        }
    }
    if (!applying.empty()) {
        found.unfinished = applying.front();
        // The bridge is known: nothing to note about the node's other records.
        found.otherBridges.clear();
        found.identical.clear();
        if (applying.size() > 1) {
            // Two bridges of the same firmware whose tables were both lost look alike: which
            // one this is cannot be told, so neither record's table or backup is used.
            const UpdateRecord& also = applying[1];
            found.alsoFits.assign(applying.begin() + 1, applying.end());
            found.unchecked =
                "the flash fits more than one unfinished update, so which bridge "
                "this is cannot be told; the other was recorded at " +
                also.device + " (started " + also.started + ")" +
                (also.restoreBackup.empty() ? std::string()
                                            : " with the backup " + also.restoreBackup);
        }
        return found;
    }
    if (unchecked) {
        found.unfinished = std::move(unchecked);
        found.unchecked = why;
    }
    return found;
}

KnownHistory KnownHeads() {
    KnownHistory known;
    std::set<std::string> ids;
    const auto add = [&known, &ids](std::expected<History, Error> opened, bool missingIsEmpty) {
        if (!opened) {
            if (!(missingIsEmpty && opened.error().errnum == ENOENT)) {
                known.notices.push_back({.kind = UpdateNotice::Kind::HistoryUnreadable,
                                         .device = "",
                                         .path = "",
                                         .detail = opened.error().message});
            }
            return;
        }
        const auto history = std::make_shared<const History>(std::move(*opened));
        known.histories.push_back(history);
        known.notices.insert(known.notices.end(), history->Notices().begin(),
                             history->Notices().end());
        auto heads = history->OpenHeads();
        if (!heads) {
            known.notices.push_back({.kind = UpdateNotice::Kind::HistoryUnreadable,
                                     .device = "",
                                     .path = "",
                                     .detail = heads.error().message});
            return;
        }
        for (auto& record : *heads) {
            if (ids.insert(record.id).second) {
                known.heads.push_back(std::move(record));
            }
        }
    };
    if (auto own = History::OpenIfAny(); !own) {
        add(std::unexpected(own.error()), false);
    } else if (*own) {
        add(std::move(**own), false);
    }
    // Root's machine record, which need not exist yet; another user reads it read-only.
    if (auto machine = History::OpenSharedIfAny(); !machine) {
        add(std::unexpected(machine.error()), true);
    } else if (*machine) {
        add(std::move(**machine), true);
    }
    // Newest first, whoever wrote the record.
    std::ranges::stable_sort(known.heads, std::greater<>(), &UpdateRecord::started);
    known.load = [histories = known.histories](const std::string& id) {
        for (const auto& history : histories) {
            if (auto found = history->ById(id); found && *found) {
                return std::move(*found);
            }
        }
        return std::optional<UpdateRecord>();
    };
    return known;
}

std::vector<UpdateRecord> RecordsOfBackup(const KnownHistory& known, const std::string& path) {
    std::vector<UpdateRecord> records;
    const std::string name = std::filesystem::path(path).filename().string();
    for (const auto& history : known.histories) {
        if (auto found = history->WithBackupNamed(name)) {
            records.insert(records.end(), found->begin(), found->end());
        }
    }
    std::ranges::stable_sort(records, std::greater<>(), &UpdateRecord::started);
    return records;
}

namespace {

// FindBridgeRecords over KnownHeads; query and flash are asked for only when a record is open.
template <class Query, class Flash> BridgeRecords UnfinishedAs(Query&& query, Flash&& flash) {
    KnownHistory known = KnownHeads();
    BridgeRecords found;
    if (!known.heads.empty()) {
        FlashView view = flash();
        found = FindBridgeRecords(known.heads, query(), view, known.load);
    }
    found.notices = std::move(known.notices);
    return found;
}

BridgeQuery QueryOf(const std::string& device, DiskTags tags,
                    std::expected<DeviceIdentity, Error> identity) {
    return BridgeQuery{.device = device,
                       .identity = identity ? std::optional(std::move(*identity)) : std::nullopt,
                       .tags = std::move(tags)};
}

} // namespace

BridgeRecords UnfinishedOn(const DeviceAccess& devices, const std::string& device) {
    return UnfinishedAs(
        [&] { return QueryOf(device, devices.Tags(device), devices.Identity(device)); },
        [&] { return DeviceFlash(devices, device); });
}

BridgeRecords UnfinishedOn(const DeviceAccess& devices, CommandContext& context,
                           const std::string& device) {
    return UnfinishedAs(
        [&] {
            return QueryOf(device, devices.TagsOf(context, device),
                           devices.IdentityOf(context, device));
        },
        [&] {
            return FlashView([&context](uint32_t address, std::span<uint8_t, kChunkSize> out) {
                return FlashChannel(context).ReadChunk(address, out).has_value();
            });
        });
}

RestorePoint RestorePointFor(const std::vector<UpdateRecord>& heads,
                             const std::vector<UpdateRecord>& closed, const BridgeQuery& query,
                             FlashView& flash, const LoadRecord& load) {
    RestorePoint point;
    BridgeRecords state = FindBridgeRecords(heads, query, flash, load);
    if (state.unfinished && state.unchecked.empty()) {
        point.backup = state.unfinished->restoreBackup;
        return point;
    }
    if (state.unfinished) {
        point.candidates.push_back(*state.unfinished);
        point.candidates.insert(point.candidates.end(), state.alsoFits.begin(),
                                state.alsoFits.end());
        return point;
    }
    if (!state.identical.empty()) {
        // An untouched bridge of the batch and one whose update stopped before its first change
        // look alike: no backup is the bridge's beyond doubt.
        point.candidates = std::move(state.identical);
        return point;
    }
    std::vector<const UpdateRecord*> fits;
    for (const auto& record : closed) {
        if (RestorePointOf(record).empty() || record.LeftFlashMixed()) {
            continue;
        }
        const Fit fit = FitOf(record, query.tags, flash).fit;
        if (fit == Fit::Applies || fit == Fit::Finished) {
            fits.push_back(&record);
        }
    }
    if (fits.empty()) {
        return point;
    }
    // Bridges of one batch updated alike leave the same flash; their backups are then the same
    // bytes (the same file, or files of the same CRC-32), and any of them is this bridge's.
    const std::string first = RestorePointOf(*fits.front());
    const bool firstOwn = first == fits.front()->backup; // its CRC-32 is then recorded
    const bool same = std::ranges::all_of(fits, [&](const UpdateRecord* record) {
        const std::string restore = RestorePointOf(*record);
        return restore == first ||
               (firstOwn && restore == record->backup && !record->backupCrc32.empty() &&
                record->backupCrc32 == fits.front()->backupCrc32);
    });
    if (fits.size() == 1 || same) {
        point.backup = first;
        return point;
    }
    for (const UpdateRecord* record : fits) {
        point.candidates.push_back(*record);
    }
    return point;
}

RestorePoint RestorePointOn(const BridgeQuery& query, FlashView& flash,
                            std::vector<UpdateNotice>& notices) {
    // How many closed records with a backup of this table are weighed: the newest ones.
    constexpr size_t kRestoreCandidates = 64;
    KnownHistory known = KnownHeads();
    notices.insert(notices.end(), known.notices.begin(), known.notices.end());
    std::vector<UpdateRecord> closed;
    if (const auto* table = flash.Chunk(0)) {
        const std::string crc = Crc32Text(*table);
        const std::string hex = TableHex(*table);
        for (const auto& history : known.histories) {
            if (auto found = history->BackupsForTable(crc, hex, kRestoreCandidates)) {
                closed.insert(closed.end(), found->begin(), found->end());
            }
        }
        std::ranges::stable_sort(closed, std::greater<>(), &UpdateRecord::started);
    }
    return RestorePointFor(known.heads, closed, query, flash, known.load);
}

std::string RestorePointOf(const UpdateRecord& record) {
    return !record.restoreBackup.empty() ? record.restoreBackup
           : record.backupMixed          ? std::string()
                                         : record.backup;
}

UpdateNotice IdenticalBridgeNotice(const UpdateRecord& record) {
    return {.kind = UpdateNotice::Kind::IdenticalBridgeOpen,
            .device = record.device,
            .path = record.restoreBackup,
            .detail = record.started};
}

UpdateNotice OtherBridgeNotice(const std::string& device, const UpdateRecord& record) {
    return {.kind = UpdateNotice::Kind::OtherBridgeRecord,
            .device = device,
            .path = record.backup,
            .detail = record.started};
}

namespace {

std::vector<UpdateNotice> SaidOnce(const std::string& device,
                                   const std::vector<UpdateRecord>& records,
                                   UpdateNotice::Kind many,
                                   const std::function<UpdateNotice(const UpdateRecord&)>& one) {
    std::vector<UpdateNotice> notices;
    if (records.size() > kNoticesOneByOne) {
        notices.push_back({.kind = many,
                           .device = device,
                           .path = records.front().started,
                           .detail = std::to_string(records.size())});
        return notices;
    }
    for (const auto& record : records) {
        notices.push_back(one(record));
    }
    return notices;
}

} // namespace

std::vector<UpdateNotice> OtherBridgeNotices(const std::string& device,
                                             const std::vector<UpdateRecord>& records) {
    return SaidOnce(device, records, UpdateNotice::Kind::OtherBridgeRecords,
                    [&](const UpdateRecord& record) { return OtherBridgeNotice(device, record); });
}

std::vector<UpdateNotice> IdenticalBridgeNotices(const std::string& device,
                                                 const std::vector<UpdateRecord>& records) {
    return SaidOnce(device, records, UpdateNotice::Kind::IdenticalBridgesOpen,
                    [](const UpdateRecord& record) { return IdenticalBridgeNotice(record); });
}

} // namespace vtx
