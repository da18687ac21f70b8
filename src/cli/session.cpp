// Console routing and failure printing for the command line.
#include "cli/session.hpp"

#include "protocol/console.hpp"

#include <fmt/format.h>
#include <mutex>

namespace vtx::cli {

struct Session::State {
    std::mutex mutex;
    std::FILE* log = nullptr;
    bool verbose = false;
    std::string all;
};

Session::Session(const Options& options) : state_(std::make_shared<State>()) {
    state_->verbose = options.verbose;
    if (!options.logPath.empty()) {
        state_->log = std::fopen(options.logPath.c_str(), "a");
        logOk_ = state_->log != nullptr;
    }
    SetConsoleSink([state = state_](std::string_view text) {
        std::scoped_lock lock(state->mutex);
        state->all.append(text);
        if (state->log != nullptr) {
            std::fwrite(text.data(), 1, text.size(), state->log);
            std::fflush(state->log);
        }
        if (state->verbose) {
            std::fwrite(text.data(), 1, text.size(), stderr);
        }
    });
}

Session::~Session() {
    SetConsoleSink({});
    if (state_->log != nullptr) {
        std::fclose(state_->log);
    }
}

std::string Session::LastFailureLine() const {
    std::scoped_lock lock(state_->mutex);
    const auto mark = state_->all.rfind("!!!");
    if (mark == std::string::npos) {
        return "";
    }
    const auto start = state_->all.rfind('\n', mark);
    const auto begin = start == std::string::npos ? 0 : start + 1;
    return state_->all.substr(begin, mark + 3 - begin);
}

bool Session::ConsoleSaw(const std::string& text) const {
    std::scoped_lock lock(state_->mutex);
    return state_->all.find(text) != std::string::npos;
}

void PrintFailure(const Failure& failure) {
    fmt::print(stderr, "vtxflash: {}\n", failure.message);
}

void PrintWarning(const std::string& text) {
    fmt::print(stderr, "vtxflash: warning: {}\n", text);
}

} // namespace vtx::cli
