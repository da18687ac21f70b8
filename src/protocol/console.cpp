// Process-wide console sink guarded by one mutex, so lines from several threads stay whole; the
// label of each writing thread.
#include "console.hpp"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vtx {
namespace {

// Sends each text to a replaceable callable, or to standard output while none is set.
// ConsolePrintf formats into its own buffer before any lock is taken and passes the result to
// ConsoleWrite. The mutex is held for the whole sink call, so a sink must not call ConsoleWrite or
// SetConsoleSink itself: std::mutex is not recursive.
std::mutex& SinkMutex() {
    static std::mutex mutex;
    return mutex;
}

ConsoleSink& CurrentSink() {
    static ConsoleSink sink;
    return sink;
}

ConsoleSink& CurrentNoticeSink() {
    static ConsoleSink sink;
    return sink;
}

std::mutex& NoticeMutex() {
    static std::mutex mutex;
    return mutex;
}

thread_local std::string tLabel;

} // namespace

void ConsoleWrite(std::string_view text) {
    std::scoped_lock lock(SinkMutex());
    auto& sink = CurrentSink();
    if (sink) {
        sink(text);
    } else {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
}

void ConsolePrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Measuring uses up an argument list, so it runs on a copy and args is still unread for the
    // formatting pass.
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // The extra byte is for vsnprintf's terminating null: "abc" needs 3, gets 4 bytes and is
    // written as 3.
    std::vector<char> text(needed > 0 ? static_cast<size_t>(needed) + 1 : 1, '\0');
    if (needed > 0) {
        std::vsnprintf(text.data(), text.size(), format, args);
    }
    va_end(args);
    ConsoleWrite(std::string_view(text.data(), needed > 0 ? static_cast<size_t>(needed) : 0));
}

void ConsoleNotice(std::string_view text) {
    {
        std::scoped_lock lock(NoticeMutex());
        if (auto& sink = CurrentNoticeSink()) {
            sink(text);
            return;
        }
    }
    ConsoleWrite(std::string(text) + "\n");
}

ConsoleSink SetNoticeSink(ConsoleSink sink) {
    std::scoped_lock lock(NoticeMutex());
    return std::exchange(CurrentNoticeSink(), std::move(sink));
}

ConsoleLabel::ConsoleLabel(std::string label)
    : previous_(std::exchange(tLabel, std::move(label))) {}

ConsoleLabel::~ConsoleLabel() {
    tLabel = std::move(previous_);
}

const std::string& CurrentConsoleLabel() {
    return tLabel;
}

ConsoleSink SetConsoleSink(ConsoleSink sink) {
    std::scoped_lock lock(SinkMutex());
    auto previous = std::move(CurrentSink());
    CurrentSink() = std::move(sink);
    return previous;
}

} // namespace vtx
