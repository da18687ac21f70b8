// One record of a history as JSON: what `history --json` prints, and what the support bundle
// carries of the machine's record.
#pragma once

#include "store/record.hpp"

#include <nlohmann/json.hpp>

namespace vtx {

// "forgotten", "unfinished" (not ended), else the result it ended with.
[[nodiscard]] std::string RecordResult(const UpdateRecord& record);
[[nodiscard]] nlohmann::json HistoryRecordJson(const UpdateRecord& record);

} // namespace vtx
