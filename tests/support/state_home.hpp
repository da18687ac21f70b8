// A fresh state directory (XDG_STATE_HOME) and machine record directory for one test, and the
// warnings given while it lives.
#pragma once

#include "update/notices.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>

namespace vtx::test {

// Points the state directory at a fresh temporary one while it lives.
class StateHome {
  public:
    StateHome() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vtx-state-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
        if (const char* previous = std::getenv("XDG_STATE_HOME")) {
            previous_ = previous;
        }
        ::setenv("XDG_STATE_HOME", path_.c_str(), 1);
        if (const char* previous = std::getenv("VTXFLASH_SYSTEM_STATE_DIR")) {
            previousShared_ = previous;
        }
        ::setenv("VTXFLASH_SYSTEM_STATE_DIR", (path_ / "system").c_str(), 1);
    }
    ~StateHome() {
        if (previous_) {
            ::setenv("XDG_STATE_HOME", previous_->c_str(), 1);
        } else {
            ::unsetenv("XDG_STATE_HOME");
        }
        if (previousShared_) {
            ::setenv("VTXFLASH_SYSTEM_STATE_DIR", previousShared_->c_str(), 1);
        } else {
            ::unsetenv("VTXFLASH_SYSTEM_STATE_DIR");
        }
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    StateHome(const StateHome&) = delete;
    StateHome& operator=(const StateHome&) = delete;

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

  private:
    std::filesystem::path path_;
    std::optional<std::string> previous_;
    std::optional<std::string> previousShared_;
};

} // namespace vtx::test
