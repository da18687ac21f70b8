// Record chains: which records of a node are still open, which bridge they belong to, and what
// restores them.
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

#include <functional>

namespace vtx {
namespace {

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

// The CRC-32 of the flash's first chunk, read once however many records ask; none when the
// chunk cannot be read or is erased (a sector 0 being changed), where a first chunk tells nothing.
class FirstChunk {
  public:
    explicit FirstChunk(FlashView& flash) : flash_(flash) {}
    std::optional<uint32_t> Crc() {
        if (!read_) {
            read_ = true;
            const auto* chunk = flash_.Chunk(0);
            if (chunk != nullptr && !IsErased(*chunk)) {
                crc_ = GetCrc32(chunk->data(), chunk->size());
            }
        }
        return crc_;
    }

  private:
    FlashView& flash_;
    bool read_ = false;
    std::optional<uint32_t> crc_;
};

// Whether a head is told apart from the flash without its bulk: another serial or WWN,
// or a first chunk that is neither the record's before nor after, nor erased, as the rule would
// find it at its first chunk.
bool FirstChunkRules(const RecordHead& head, const DiskTags& tags, FirstChunk& first) {
    if (TagsDiffer(head.record, tags)) {
        return true;
    }
    if (!head.backupChunk0 || !head.targetChunk0) {
        return false; // no digest: the rule reads the backup and the image
    }
    const auto crc = first.Crc();
    return crc && crc != head.backupChunk0 && crc != head.targetChunk0;
}

bool AtNode(const UpdateRecord& record, const BridgeQuery& query) {
    if (query.identity && !record.deviceKey.empty()) {
        return query.identity->SharesKeyWith(DeviceIdentity::FromText(record.deviceKey));
    }
    return record.device == query.device;
}

} // namespace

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

BridgeRecords FindBridgeRecords(const std::vector<RecordHead>& heads, const BridgeQuery& query,
                                FlashView& flash, const LoadRecord& load) {
    BridgeRecords found;
    std::vector<UpdateRecord> applying;
    std::optional<UpdateRecord> unchecked;
    std::string why;
    FirstChunk first(flash);
    // This node's records first: the common case of the same bridge at the same port.
    for (const bool here : {true, false}) {
        for (const auto& head : heads) {
            if (AtNode(head.record, query) != here || (!here && head.record.Legacy())) {
                continue;
            }
            std::optional<UpdateRecord> whole;
            FitResult result;
            if (FirstChunkRules(head, query.tags, first)) {
                result.fit = Fit::OtherBridge;
            } else if (!(whole = load ? load(head.record.id) : std::nullopt)) {
                result.fit = Fit::CannotCheck;
                result.why = "the record " + head.record.id + " could not be read whole";
            } else {
                result = FitOf(*whole, query.tags, flash);
            }
            const UpdateRecord& record = whole ? *whole : head.record;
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
