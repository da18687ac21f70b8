// Drawing of the progress bar and the plain status lines.
#include "cli/progress_display.hpp"

#include "cli/session.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vtx::cli {
namespace {

// Asks about standard error, where the bar is drawn, and is called on each draw, so a resized
// window is followed. Falls back to 80 when there is no terminal or it reports zero columns.
int TerminalWidth() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

} // namespace

ProgressDisplay::Mode DisplayMode(bool json, bool quiet) {
    if (json || quiet) {
        return ProgressDisplay::Mode::Silent;
    }
    const char* term = std::getenv("TERM");
    const bool dumb = term != nullptr && std::string_view(term) == "dumb";
    // Only standard error matters: the bar stays when standard output is redirected. An unset TERM
    // does not count as dumb.
    return ::isatty(STDERR_FILENO) != 0 && !dumb ? ProgressDisplay::Mode::Bar
                                                 : ProgressDisplay::Mode::Lines;
}

// Extrapolates from the first call, which sets the baseline. Starting at 10% and reaching 30%
// after 20 s gives 20 * 70 / 20 = 70 s left.
std::optional<double> TimeLeft::Seconds(double percent) {
    const auto now = std::chrono::steady_clock::now();
    if (!start_) {
        start_ = now;
        startPercent_ = percent;
    }
    const double done = percent - startPercent_;
    // Under five points of progress the rate is too rough to use, and at zero the division below
    // would fail.
    if (done < 5.0 || percent >= 100.0) {
        return std::nullopt;
    }
    return std::chrono::duration<double>(now - *start_).count() * (100.0 - percent) / done;
}

std::string BridgeBarLine(const std::string& device, const std::string& stage, double percent,
                          std::optional<double> secondsLeft) {
    const std::string left =
        secondsLeft ? fmt::format(", about {:.0f} s left", *secondsLeft) : std::string();
    // One mark per five percent: 47% gives 9 of 20. The clamp also keeps a negative count from
    // becoming a huge size_t.
    const int filled = std::clamp(static_cast<int>(percent / 5.0), 0, 20);
    return fmt::format("{:<16} {:<10} [{:<20}] {:3.0f}%{}", device, stage,
                       std::string(static_cast<size_t>(filled), '#'), percent, left);
}

ProgressDisplay::ProgressDisplay(Session& session, Mode mode) : session_(session), mode_(mode) {}

ProgressDisplay::~ProgressDisplay() {
    Finish();
}

void ProgressDisplay::Stage(const std::string& word) {
    stage_ = word;
    // Later stages keep the running clock, so the estimate covers the whole run and not one stage.
    if (!running_) {
        running_ = true;
        stageStart_ = std::chrono::steady_clock::now();
    }
    pace_.Reset();
}

void ProgressDisplay::Update(double percent) {
    percent_ = std::clamp(percent, 0.0, 100.0);
    if (mode_ == Mode::Lines) {
        // A line per five percent keeps logs short.
        const int step = static_cast<int>(std::floor(percent_ / 5.0)) * 5;
        // 47.9% belongs to step 45 but prints as 47%; nothing more is printed until the step
        // changes.
        if (step != lastLinePercent_) {
            lastLinePercent_ = step;
            session_.Print(stderr,
                           fmt::format("Status: {}%\n", static_cast<int>(std::floor(percent_))));
        }
        return;
    }
    if (mode_ == Mode::Bar) {
        if (pace_.Due(false, percent_)) {
            Draw();
        }
    }
}

void ProgressDisplay::Draw() {
    const auto elapsed = std::chrono::duration<double>(
                             worked_ + (running_ ? std::chrono::steady_clock::now() - stageStart_
                                                 : std::chrono::steady_clock::duration{}))
                             .count();
    std::string eta;
    // The rate is known once a little work has been timed.
    if (percent_ > 1.0 && percent_ < 100.0 && elapsed > 1.0) {
        // 30 s of work at 25% gives 30 * 75 / 25 = 90, shown as "1:30 left".
        const auto left = static_cast<int>(elapsed * (100.0 - percent_) / percent_);
        eta = fmt::format("  {}:{:02} left", left / 60, left % 60);
    }
    const std::string head = fmt::format("{:<9} [", stage_);
    const std::string tail = fmt::format("] {:3.0f}%{}", percent_, eta);
    // The line must never wrap, or each redraw would start a new line.
    const int room = TerminalWidth() - 1 - static_cast<int>(head.size() + tail.size());
    // On a very narrow terminal the bar shrinks to nothing and only the text remains.
    const int width = std::clamp(room, 0, 40);
    const int filled = static_cast<int>(percent_ / 100.0 * width);
    // The carriage return overwrites the previous bar, and the escape sequence erases what a
    // longer one left behind.
    session_.Print(stderr, "\r" + head + std::string(static_cast<size_t>(filled), '#') +
                               std::string(static_cast<size_t>(width - filled), '-') + tail +
                               "\x1b[K");
    drawn_ = true;
}

void ProgressDisplay::Notice(const std::string& text) {
    if (mode_ == Mode::Bar && drawn_) {
        // The bar is wiped first, or the notice would be appended to it.
        session_.Print(stderr, "\r\x1b[K");
        session_.Notice(text);
        Draw();
    } else {
        session_.Notice(text);
    }
}

void ProgressDisplay::Finish() {
    if (running_) {
        // Added before the last Draw, so the time worked is complete there. Pauses until the next
        // Stage are not counted.
        worked_ += std::chrono::steady_clock::now() - stageStart_;
        running_ = false;
    }
    if (mode_ == Mode::Bar && drawn_) {
        Draw();
        session_.Print(stderr, "\n");
        // Must follow Draw, which sets the flag again. A second Finish, such as the destructor's,
        // then prints nothing.
        drawn_ = false;
    }
}

} // namespace vtx::cli
