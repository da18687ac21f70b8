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

// A line the user must see whatever the console shows (a wait on another process): given to the
// notice sink, which a shell sets to its warnings; without one, it is a console line. Thread-safe.
void ConsoleNotice(std::string_view text);
// Replaces the notice sink and gives back the previous one; an empty sink makes notices console
// lines again.
ConsoleSink SetNoticeSink(ConsoleSink sink);

// Names what the console lines of this thread are about (the device of a bridge, while several
// are updated at once) until it goes out of scope; labels nest. The sink is called on the writing
// thread, so it can ask CurrentConsoleLabel() and keep the lines of each bridge apart and named.
class ConsoleLabel {
  public:
    explicit ConsoleLabel(std::string label);
    ~ConsoleLabel();
    ConsoleLabel(const ConsoleLabel&) = delete;
    ConsoleLabel& operator=(const ConsoleLabel&) = delete;

  private:
    std::string previous_;
};

// This thread's label; empty outside every ConsoleLabel.
[[nodiscard]] const std::string& CurrentConsoleLabel();

} // namespace vtx
