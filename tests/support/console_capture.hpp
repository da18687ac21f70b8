// Captures every console line written while it lives, for assertions on the system's own texts.
#pragma once

#include "protocol/console.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace vtx {

// Restores the previous sink when destroyed.
class ConsoleCapture {
  public:
    ConsoleCapture() : state_(std::make_shared<State>()) {
        previous_ = SetConsoleSink([state = state_](std::string_view text) {
            std::scoped_lock lock(state->mutex);
            state->text.append(text);
        });
    }
    ~ConsoleCapture() { SetConsoleSink(std::move(previous_)); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    [[nodiscard]] std::string Text() const {
        std::scoped_lock lock(state_->mutex);
        return state_->text;
    }

  private:
    struct State {
        mutable std::mutex mutex;
        std::string text;
    };
    std::shared_ptr<State> state_;
    ConsoleSink previous_;
};

} // namespace vtx
