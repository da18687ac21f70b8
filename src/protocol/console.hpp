// The one output sink for the system's console lines (standard output unless redirected).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vtx {

using ConsoleSink = std::function<void(std::string_view)>;

// Writes text, exactly as given (no line end added), to the current sink. Thread-safe: each call's
// text reaches the sink whole, never interleaved with another thread's.
void ConsoleWrite(std::string_view text);

// printf-style formatting into the sink; the format strings are the system's own console texts.
void ConsolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Replaces the sink for the whole process and gives back the previous one. An empty sink restores
// standard output.
ConsoleSink SetConsoleSink(ConsoleSink sink);

} // namespace vtx
