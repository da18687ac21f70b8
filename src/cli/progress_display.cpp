// Drawing of the progress bar and the plain status lines.
#include "cli/progress_display.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <unistd.h>

namespace vtx::cli {

ProgressDisplay::Mode DisplayMode(bool json) {
    if (json) {
        return ProgressDisplay::Mode::Silent;
    }
    return ::isatty(STDOUT_FILENO) != 0 ? ProgressDisplay::Mode::Bar : ProgressDisplay::Mode::Lines;
}

ProgressDisplay::ProgressDisplay(Mode mode, uint64_t bytes, std::FILE* out)
    : mode_(mode), bytes_(bytes), out_(out), start_(std::chrono::steady_clock::now()) {}

ProgressDisplay::~ProgressDisplay() {
    Finish();
}

void ProgressDisplay::Update(const UpdateProgress& progress) {
    if (mode_ == Mode::Lines) {
        // A line per five percent keeps logs short.
        const int percent = static_cast<int>(std::floor(progress.percent / 5.0)) * 5;
        if (percent != lastLinePercent_) {
            lastLinePercent_ = percent;
            fmt::print(out_, "Status: {}%\n", static_cast<int>(std::floor(progress.percent)));
            std::fflush(out_);
        }
        last_ = progress;
        return;
    }
    last_ = progress;
    if (mode_ == Mode::Bar) {
        const auto now = std::chrono::steady_clock::now();
        if (progress.percent >= 100.0 || now - lastDraw_ >= std::chrono::milliseconds(100)) {
            lastDraw_ = now;
            Draw();
        }
    }
}

void ProgressDisplay::Draw() {
    constexpr int kWidth = 30;
    const double percent = std::clamp(last_.percent, 0.0, 100.0);
    const int filled = static_cast<int>(percent / 100.0 * kWidth);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string eta;
    // The rate is known once a little work has been timed.
    if (percent > 1.0 && percent < 100.0 && elapsed > 1.0) {
        const auto left = static_cast<int>(elapsed * (100.0 - percent) / percent);
        eta = fmt::format("  {}:{:02} left", left / 60, left % 60);
    }
    const auto done = static_cast<uint64_t>(percent / 100.0 * static_cast<double>(bytes_));
    fmt::print(out_, "\r{:<9} [{}{}] {:3.0f}%  {:.1f}/{:.1f} KiB{}\x1b[K", PhaseName(last_.phase),
               std::string(static_cast<size_t>(filled), '#'),
               std::string(static_cast<size_t>(kWidth - filled), '-'), percent,
               static_cast<double>(done) / 1024.0, static_cast<double>(bytes_) / 1024.0, eta);
    std::fflush(out_);
    drawn_ = true;
}

void ProgressDisplay::Notice(const std::string& text) {
    if (mode_ == Mode::Bar && drawn_) {
        fmt::print(out_, "\r\x1b[K{}\n", text);
        Draw();
    } else {
        // Standard output carries only JSON with --json.
        fmt::print(mode_ == Mode::Silent ? stderr : out_, "{}\n", text);
    }
    std::fflush(out_);
}

void ProgressDisplay::Finish() {
    if (mode_ == Mode::Bar && drawn_) {
        Draw();
        fmt::print(out_, "\n");
        std::fflush(out_);
        drawn_ = false;
    }
}

} // namespace vtx::cli
