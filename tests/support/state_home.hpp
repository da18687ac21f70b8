// A fresh state directory and machine record directory for one test.
#pragma once

#include "update/notices.hpp"
#include "update/state.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>

namespace vtx::test {

// A fresh state home (the user's state directory and the machine record's) while it lives; the
// engine is given its places (Locations()), as a shell gives its environment's.
class StateHome {
  public:
    StateHome() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vtx-state-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~StateHome() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    StateHome(const StateHome&) = delete;
    StateHome& operator=(const StateHome&) = delete;

    // The state home's places, as a shell passes them on.
    [[nodiscard]] StateLocations Locations() const {
        return StateLocations{.user = path_ / "vtxflash", .machine = path_ / "system"};
    }
    // Where an older version kept the history, which the first use imports.
    [[nodiscard]] std::filesystem::path JsonHistory() const {
        return path_ / "vtxflash" / "history.json";
    }
    [[nodiscard]] std::filesystem::path Database() const {
        return path_ / "vtxflash" / "history.db";
    }
    // Writes an older version's JSON history, to be imported by the next History::Open().
    void WriteJsonHistory(const std::string& text) const {
        std::filesystem::create_directories(JsonHistory().parent_path());
        std::ofstream(JsonHistory()) << text;
    }
    [[nodiscard]] std::filesystem::path Path(const std::string& name) const { return path_ / name; }

    // What XDG_STATE_HOME would name.
    [[nodiscard]] const std::filesystem::path& Root() const { return path_; }

  private:
    std::filesystem::path path_;
};

} // namespace vtx::test
