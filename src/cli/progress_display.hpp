// One progress display for a whole operation, on standard error: a bar redrawn in place on a
// terminal, plain "Status: N%" lines elsewhere (and with TERM=dumb), nothing with --json or
// --quiet. Standard output carries only results.
#pragma once

#include "cli/session.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vtx::cli {

// When a live display redraws: at most ten times a second, and always at a new stage or the end.
class RedrawPace {
  public:
    [[nodiscard]] bool Due(bool newStage, double percent) {
        const auto now = std::chrono::steady_clock::now();
        if (!newStage && percent < 100.0 && now - last_ < std::chrono::milliseconds(100)) {
            return false;
        }
        last_ = now;
        return true;
    }
    // The next call is due whatever the time.
    void Reset() { last_ = {}; }

  private:
    std::chrono::steady_clock::time_point last_{};
};

class ProgressDisplay {
  public:
    enum class Mode : uint8_t { Bar, Lines, Silent };

    ProgressDisplay(Session& session, Mode mode);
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

    Session& session_;
    Mode mode_;
    std::string stage_;
    double percent_ = 0;
    int lastLinePercent_ = -1;
    bool drawn_ = false;
    bool running_ = false;
    std::chrono::steady_clock::duration worked_{}; // time in earlier stages
    std::chrono::steady_clock::time_point stageStart_{};
    RedrawPace pace_;
};

[[nodiscard]] ProgressDisplay::Mode DisplayMode(bool json, bool quiet);

// The time a bridge's work has left, from its rate since the first sample it was given: none
// until 5 % more are done, nor at the end.
class TimeLeft {
  public:
    [[nodiscard]] std::optional<double> Seconds(double percent);

  private:
    std::optional<std::chrono::steady_clock::time_point> start_;
    double startPercent_ = 0;
};

// One bridge's line in a display of several: "DEVICE  Stage  [####      ]  40%, about 9 s left".
[[nodiscard]] std::string BridgeBarLine(const std::string& device, const std::string& stage,
                                        double percent, std::optional<double> secondsLeft);

} // namespace vtx::cli
