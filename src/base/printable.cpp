// Escaping the control characters of text from outside before it reaches a terminal.
#include "base/printable.hpp"

#include <cstdio>

namespace vtx {
namespace {

void Escape(std::string& out, unsigned char byte) {
    char code[5];
    std::snprintf(code, sizeof code, "\\x%02X", byte);
    out += code;
}

std::string Escaped(std::string_view text, bool lineBreaks) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && (lineBreaks || (byte != '\n' && byte != '\t'))) || byte == 0x7F) {
            Escape(out, byte);
        } else if (byte == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            Escape(out, byte);
            Escape(out, static_cast<unsigned char>(text[++i]));
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

std::string Printable(std::string_view text) {
    return Escaped(text, false);
}

std::string OneLine(std::string_view text) {
    return Escaped(text, true);
}

} // namespace vtx
