// The process-wide warning handler.
#include "update/notices.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

namespace vtx {
namespace {

std::mutex& HandlerMutex() {
    static std::mutex mutex;
    return mutex;
}

WarningHandler& CurrentHandler() {
    static WarningHandler handler;
    return handler;
}

} // namespace

WarningHandler SetWarningHandler(WarningHandler handler) {
    std::scoped_lock lock(HandlerMutex());
    return std::exchange(CurrentHandler(), std::move(handler));
}

void Warn(const std::string& text) {
    std::scoped_lock lock(HandlerMutex());
    if (CurrentHandler()) {
        CurrentHandler()(text);
    } else {
        std::fprintf(stderr, "warning: %s\n", text.c_str());
    }
}

} // namespace vtx
