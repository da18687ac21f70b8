// An older JSON history imported once into the history database.
#pragma once

#include "base/error.hpp"
#include "store/history_store.hpp"
#include "update/notices.hpp"

#include <expected>
#include <filesystem>
#include <vector>

namespace vtx {

// Imports the JSON history at `json` into an empty store, once: the import and its marker are one
// transaction, so two processes starting at once import it once. The file is then renamed, kept;
// a damaged one is set aside. What happened is told in `notices`.
[[nodiscard]] std::expected<void, Error> ImportOnce(HistoryStore& store,
                                                    const std::filesystem::path& json,
                                                    std::vector<UpdateNotice>& notices);

} // namespace vtx
