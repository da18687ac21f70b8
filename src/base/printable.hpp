// Text that came from outside (a file, a record, a trace, a device) made safe to print on a
// terminal.
#pragma once

#include <string>
#include <string_view>

namespace vtx {

// text with every control character a terminal would act on written out as \xNN: the C0
// controls but the line feed and the tab (so ESC, BEL, CR and backspace never reach the terminal
// raw), DEL, and the C1 controls in their UTF-8 form (\xC2\x80 to \xC2\x9F). Everything else,
// other UTF-8 included, passes unchanged.
[[nodiscard]] std::string Printable(std::string_view text);

// A name set into one line of text (a path, a device, a udev value): Printable, and its line
// feeds and tabs written out too, so that a name cannot begin a line of its own.
[[nodiscard]] std::string OneLine(std::string_view text);

} // namespace vtx
