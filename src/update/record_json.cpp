// One record of a history as JSON.
#include "update/record_json.hpp"

#include "base/hex.hpp"
#include "firmware/version.hpp"

#include <string>

namespace vtx {

std::string RecordResult(const UpdateRecord& r) {
    return !r.forgotten.empty() ? std::string("forgotten")
           : r.ended.empty()    ? std::string("unfinished")
                                : r.result;
}

nlohmann::json HistoryRecordJson(const UpdateRecord& r) {
    return {{"id", r.id},
            {"device", r.device},
            {"id_path", r.tags.path},
            {"image", r.image},
            {"image_crc32", Crc32Hex(r.imageCrc32)},
            {"backup", r.backup},
            {"backup_sha256", r.backupSha256},
            {"table_crc32_after", Crc32Hex(r.tableCrc32After)},
            {"started", r.started},
            {"ended", r.ended},
            {"result", RecordResult(r)},
            {"open", r.open},
            {"version_before", r.versionBefore},
            {"chain_version_before", r.ChainFrom()},
            {"version_after", r.versionAfter},
            {"downgrade", IsDowngrade(r.versionBefore, r.versionAfter)},
            {"serial", r.tags.serial},
            {"wwn", r.tags.wwn},
            {"device_key", r.deviceKey},
            {"backing_file", r.tags.backingFile},
            {"table_crc32", Crc32Hex(r.tableCrc32)},
            {"follows", r.follows},
            {"sectors_planned", r.planned.size()},
            {"sectors_reached", r.reached + (r.reachedDone ? 1 : 0)}};
}

} // namespace vtx
