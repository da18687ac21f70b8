// The history's commands: its listing, forgetting records, and a record as JSON.
#pragma once

#include "store/record.hpp"

#include <nlohmann/json.hpp>

namespace vtx::cli {

// One record as `history --json` gives it (the support bundle gives the machine record's so).
[[nodiscard]] nlohmann::json HistoryRecordJson(const UpdateRecord& record);

} // namespace vtx::cli
