// Small helpers written once for the whole project: propagating the error of an expected result,
// repeating a system call that a signal interrupted, hexadecimal addresses in messages, and text
// made safe for a shell or a terminal.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

// Evaluates an expression that gives std::expected<T, E>: on an error, returns it from the
// calling function (which must return std::expected<U, E>); otherwise yields the value, moved out.
// Written as a GNU statement expression, which g++ and clang accept. Not to be nested in one
// expression: give the inner result a name first.
#define VTX_TRY(expression)                                                                        \
    __extension__({                                                                                \
        auto vtxTryResult_ = (expression);                                                         \
        if (!vtxTryResult_) {                                                                      \
            return std::unexpected(std::move(vtxTryResult_).error());                              \
        }                                                                                          \
        std::move(vtxTryResult_).value();                                                          \
    })

// The same for an expected<void, E>: returns the error, yields nothing.
#define VTX_TRY_VOID(expression)                                                                   \
    do {                                                                                           \
        auto vtxTryResult_ = (expression);                                                         \
        if (!vtxTryResult_) {                                                                      \
            return std::unexpected(std::move(vtxTryResult_).error());                              \
        }                                                                                          \
    } while (false)

namespace vtx {

// Calls a system call wrapper again while it fails with EINTR; gives its last result. The call
// must report failure as a negative result (or -1) with errno set, as POSIX calls do.
template <class Call> [[nodiscard]] auto RetryOnEintr(Call&& call) {
    for (;;) {
        auto result = call();
        if (!(result < 0 && errno == EINTR)) {
            return result;
        }
    }
}

// "0x1F000": a flash address or register number as the messages show it.
[[nodiscard]] inline std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// "0x0A": one status byte.
[[nodiscard]] inline std::string HexByte(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// word as a POSIX shell reads it back unchanged, for commands a user pastes: left as it is when
// it holds only characters no shell treats specially, otherwise in single quotes.
[[nodiscard]] inline std::string ShellQuote(const std::string& word) {
    const bool plain =
        !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                "abcdefghijklmnopqrstuvwxyz"
                                                "0123456789_@%+=:,./-") == std::string::npos;
    if (plain) {
        return word;
    }
    std::string quoted = "'";
    for (char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// text with every control character (and DEL) written as \xNN, for text that did not come from
// this program and goes to a terminal.
[[nodiscard]] inline std::string EscapeControls(const std::string& text) {
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace vtx
