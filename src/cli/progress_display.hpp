// One progress display for a whole operation: a bar redrawn in place on a terminal, plain
// "Status: N%" lines otherwise, nothing with --json.
#pragma once

#include "firmware/planner.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vtx::cli {

class ProgressDisplay {
  public:
    enum class Mode : uint8_t { Bar, Lines, Silent };

    // bytes: the size the percentage stands for (shown as done / total).
    ProgressDisplay(Mode mode, uint64_t bytes, std::FILE* out = stdout);
    ~ProgressDisplay();
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    void Update(const UpdateProgress& progress);
    // Ends the bar's line so that later output starts on a line of its own.
    void Finish();
    // Prints a line above the bar (e.g. a notice during the update) and redraws the bar.
    void Notice(const std::string& text);

  private:
    void Draw();

    Mode mode_;
    uint64_t bytes_;
    std::FILE* out_;
    UpdateProgress last_{};
    int lastLinePercent_ = -1;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_{};
};

[[nodiscard]] ProgressDisplay::Mode DisplayMode(bool json);

} // namespace vtx::cli
