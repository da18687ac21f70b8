// The fit rule: whether a record's update could have left the flash as it reads now.
#include "update/bridge_match.hpp"
#include "update/digest.hpp"

#include "base/files.hpp"
#include "base/hex.hpp"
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
// and every later one still the backup's. nullopt when they are, else what differs.
std::optional<std::string> AgainstMarks(const UpdateRecord& record,
                                        const std::vector<SectorState>& states,
                                        const std::vector<bool>& isNew) {
    if (!record.marked) {
        return std::nullopt;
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
    return std::nullopt;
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
    if (auto why = AgainstMarks(record, result.sectors, newSectors)) {
        result.fit = Fit::OtherBridge;
        result.why = std::move(*why);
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

} // namespace

// What tells the record's bridge from the disk without its flash: a serial or a WWN that both
// know and that differ; nullopt when nothing does.
std::optional<std::string> TagsDiffer(const UpdateRecord& record, const DiskTags& tags) {
    if (!record.tags.serial.empty() && !tags.serial.empty() && record.tags.serial != tags.serial) {
        return Differs("serial", tags.serial, record.tags.serial);
    }
    if (!record.tags.wwn.empty() && !tags.wwn.empty() && record.tags.wwn != tags.wwn) {
        return Differs("WWN", tags.wwn, record.tags.wwn);
    }
    return std::nullopt;
}

std::optional<std::array<uint8_t, kConfigTableSize>> ParseTableHex(const std::string& hex) {
    const auto bytes = HexBytes(hex, HexDigits::EitherCase);
    if (!bytes || bytes->size() != kConfigTableSize) {
        return std::nullopt;
    }
    std::array<uint8_t, kConfigTableSize> table{};
    std::ranges::copy(*bytes, table.begin());
    return table;
}

std::string TableHex(std::span<const uint8_t> table) {
    return HexText(table.first(kConfigTableSize));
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
    if (auto why = TagsDiffer(record, tags)) {
        return {Fit::OtherBridge, std::move(*why), {}};
    }
    // The record's own digest of the flash before and after: no file needs to be read, so the
    // check holds for every user, also one who cannot read the backup.
    const auto& before = record.backupChunks;
    const auto& after = record.targetChunks;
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
    if ((record.backupCrc32 &&
         GetCrc32(old.data(), static_cast<uint32_t>(old.size())) != *record.backupCrc32) ||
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
    if (record.imageCrc32 && image->crc32 != Crc32Hex(*record.imageCrc32)) {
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

std::vector<uint32_t> ChunkDigest(std::span<const uint8_t> region) {
    std::vector<uint32_t> crcs;
    crcs.reserve(region.size() / kChunkSize);
    for (size_t offset = 0; offset + kChunkSize <= region.size(); offset += kChunkSize) {
        crcs.push_back(GetCrc32(region.data() + offset, kChunkSize));
    }
    return crcs;
}

} // namespace vtx
