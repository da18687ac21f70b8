// One progress display for a whole operation, on standard error: a bar redrawn in place on a
// terminal, plain "Status: N%" lines elsewhere (and with TERM=dumb), nothing with --json or
// --quiet. Standard output carries only results.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vtx::cli {

class ProgressDisplay {
  public:
    enum class Mode : uint8_t { Bar, Lines, Silent };

    explicit ProgressDisplay(Mode mode);
    ~ProgressDisplay();
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    // Starts a stage ("Reading", "Writing", "Verifying"): its word stays until the next stage,
    // and the time-left estimate counts only time spent in stages, never at a prompt.
    void Stage(const std::string& word);
    // percent of the whole operation, 0 to 100.
    void Update(double percent);
    // Ends the bar's line so that later output starts on a line of its own, and stops the clock
    // until the next stage.
    void Finish();
    // Prints a line above the bar and redraws it.
    void Notice(const std::string& text);

  private:
    void Draw();

    Mode mode_;
    std::string stage_;
    double percent_ = 0;
    int lastLinePercent_ = -1;
    bool drawn_ = false;
    bool running_ = false;
    std::chrono::steady_clock::duration worked_{}; // time in earlier stages
    std::chrono::steady_clock::time_point stageStart_{};
    std::chrono::steady_clock::time_point lastDraw_{};
};

[[nodiscard]] ProgressDisplay::Mode DisplayMode(bool json, bool quiet);

} // namespace vtx::cli
