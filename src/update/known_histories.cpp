// The histories a command knows (the user's and the machine's), and the records of a device
// found in them.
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

#include "update/state.hpp"

namespace vtx {

// Pairs a device with the update records kept in the user's own history and in the machine's.
// KnownHeads merges the open heads of both into one list, newest first, with a loader that fetches
// full records by id. UnfinishedOn matches those heads against the device's identity, tags and
// flash, through either a device path or an open command context. RestorePointOn adds closed
// records whose backup fits the current table, and RestorePointFor picks one backup or lists the
// candidates. Unreadable histories become notices, so the other one still counts.
KnownHistory KnownHeads(const StateLocations& state) {
    KnownHistory known;
    std::set<std::string> ids;
    const auto add = [&known, &ids](std::expected<History, Error> opened, bool missingIsEmpty) {
        if (!opened) {
            // Only a missing machine history passes silently; the user's own is added with
            // missingIsEmpty false, so even ENOENT is reported for it.
            if (!(missingIsEmpty && opened.error().errnum == ENOENT)) {
                known.notices.push_back({.kind = UpdateNotice::Kind::HistoryUnreadable,
                                         .device = "",
                                         .path = "",
                                         .detail = opened.error().message});
            }
            return;
        }
        const auto history = std::make_shared<const History>(std::move(*opened));
        // Stored before the heads are read, so a history whose heads fail can still serve lookups
        // by id or backup name.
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
        for (auto& head : *heads) {
            // The same record may stand in both histories. The first copy wins, and the user's own
            // history is added first.
            if (ids.insert(head.record.id).second) {
                known.heads.push_back(std::move(head));
            }
        }
    };
    // Three cases: an error becomes a notice, an empty optional adds nothing, and an opened
    // history is merged.
    if (auto own = History::OpenIfAny(state); !own) {
        add(std::unexpected(own.error()), false);
    } else if (*own) {
        add(std::move(**own), false);
    }
    // Root's machine record, which need not exist yet; another user reads it read-only.
    if (auto machine = History::OpenSharedIfAny(state); !machine) {
        add(std::unexpected(machine.error()), true);
    } else if (*machine) {
        add(std::move(**machine), true);
    }
    // Newest first, whoever wrote the record.
    std::ranges::stable_sort(known.heads, std::greater<>(),
                             [](const RecordHead& head) { return head.record.started; });
    // The lambda holds its own shared pointers to the histories, so it keeps working after known
    // is moved or destroyed. A history that fails or lacks the id is passed over for the next.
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
    // The search goes by file name alone, so the directory in path plays no part.
    const std::string name = std::filesystem::path(path).filename().string();
    for (const auto& history : known.histories) {
        if (auto found = history->WithBackupNamed(name)) {
            records.insert(records.end(), found->begin(), found->end());
        }
    }
    // Each history's results were appended in turn, so the merged list needs sorting again;
    // records with equal start times keep the order of the histories.
    std::ranges::stable_sort(records, std::greater<>(), &UpdateRecord::started);
    return records;
}

namespace {

// FindBridgeRecords over KnownHeads; query and flash are asked for only when a record is open.
template <class Query, class Flash>
BridgeRecords UnfinishedAs(const StateLocations& state, Query&& query, Flash&& flash) {
    KnownHistory known = KnownHeads(state);
    BridgeRecords found;
    // Without an open head the device is left alone: neither its identity and tags nor its flash
    // is asked for.
    if (!known.heads.empty()) {
        FlashView view = flash();
        found = FindBridgeRecords(known.heads, query(), view, known.load);
    }
    // Done outside the branch, so that trouble with a history is told even when no head is open.
    found.notices = std::move(known.notices);
    return found;
}

BridgeQuery QueryOf(const std::string& device, DiskTags tags,
                    std::expected<DeviceIdentity, Error> identity) {
    // A failed identity read becomes nullopt instead of an error, and the match goes on with the
    // tags.
    return BridgeQuery{.device = device,
                       .identity = identity ? std::optional(std::move(*identity)) : std::nullopt,
                       .tags = std::move(tags)};
}

} // namespace

BridgeRecords UnfinishedOn(const DeviceAccess& devices, const StateLocations& state,
                           const std::string& device) {
    return UnfinishedAs(
        state, [&] { return QueryOf(device, devices.Tags(device), devices.Identity(device)); },
        [&] { return DeviceFlash(devices, device); });
}

BridgeRecords UnfinishedOn(const DeviceAccess& devices, const StateLocations& state,
                           CommandContext& context, const std::string& device) {
    return UnfinishedAs(
        state,
        [&] {
            return QueryOf(device, devices.TagsOf(context, device),
                           devices.IdentityOf(context, device));
        },
        [&] {
            // The view holds context by reference and must not outlive it. A failed read is
            // reported as false, without its error.
            return FlashView([&context](uint32_t address, std::span<uint8_t, kChunkSize> out) {
                return FlashChannel(context).ReadChunk(address, out).has_value();
            });
        });
}

RestorePoint RestorePointFor(const std::vector<RecordHead>& heads,
                             const std::vector<UpdateRecord>& closed, const BridgeQuery& query,
                             FlashView& flash, const LoadRecord& load) {
    RestorePoint point;
    BridgeRecords state = FindBridgeRecords(heads, query, flash, load);
    // One unfinished record with nothing left unchecked settles the matter, and closed records are
    // not weighed at all.
    if (state.unfinished && state.unchecked.empty()) {
        point.backup = state.unfinished->restoreBackup;
        return point;
    }
    // Some records could not be checked, so the unfinished one is only a candidate, listed first
    // with the others that fit after it.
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
        // A record without a restore point has nothing to offer, and one that left the flash mixed
        // describes no whole image to compare with.
        if (RestorePointOf(record).empty() || record.LeftFlashMixed()) {
            continue;
        }
        const Fit fit = FitOf(record, query.tags, flash).fit;
        if (fit == Fit::Applies || fit == Fit::Finished) {
            // The pointers refer to elements of closed, which must not change while fits is in
            // use.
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
        // Different paths count as equal only when both records restore their own backup and both
        // CRC-32s are known: a.bin and b.bin with the same checksum agree, while a missing
        // checksum never matches.
        return restore == first || (firstOwn && restore == record->backup && record->backupCrc32 &&
                                    record->backupCrc32 == fits.front()->backupCrc32);
    });
    if (fits.size() == 1 || same) {
        point.backup = first;
        return point;
    }
    // The backups differ and nothing here can tell which is this bridge's, so the choice is left
    // to the caller and backup stays empty.
    for (const UpdateRecord* record : fits) {
        point.candidates.push_back(*record);
    }
    return point;
}

RestorePoint RestorePointOn(const StateLocations& state, const BridgeQuery& query, FlashView& flash,
                            std::vector<UpdateNotice>& notices) {
    // How many closed records with a backup of this table are weighed: the newest ones.
    constexpr size_t kRestoreCandidates = 64;
    KnownHistory known = KnownHeads(state);
    notices.insert(notices.end(), known.notices.begin(), known.notices.end());
    std::vector<UpdateRecord> closed;
    // If the first chunk cannot be read, closed stays empty and only the open heads are weighed.
    if (const auto* table = flash.Chunk(0)) {
        const std::string crc = Crc32Text(*table);
        const std::string hex = TableHex(*table);
        for (const auto& history : known.histories) {
            // The limit applies to each history separately, so two histories can give up to 128
            // records together.
            if (auto found = history->BackupsForTable(crc, hex, kRestoreCandidates)) {
                closed.insert(closed.end(), found->begin(), found->end());
            }
        }
        // Puts the records of both histories in one order, newest first, which is also the order
        // of the candidates offered later.
        std::ranges::stable_sort(closed, std::greater<>(), &UpdateRecord::started);
    }
    return RestorePointFor(known.heads, closed, query, flash, known.load);
}

} // namespace vtx
