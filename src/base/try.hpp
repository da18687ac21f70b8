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

// word as a shell reads it back unchanged, for commands a user pastes: left as it is when it holds
// only characters no shell treats specially, otherwise in single quotes. A word with control
// characters (a line feed in a file name) is quoted as $'...' with each control written \xNN:
// still one word to paste, and nothing raw on the terminal.
[[nodiscard]] inline std::string ShellQuote(const std::string& word) {
    const bool plain =
        !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                "abcdefghijklmnopqrstuvwxyz"
                                                "0123456789_@%+=:,./-") == std::string::npos;
    if (plain) {
        return word;
    }
    // How many bytes at i are one control character: a C0 control or DEL, or a C1 control in
    // its UTF-8 form.
    const auto control = [&word](size_t i) -> size_t {
        const auto byte = static_cast<unsigned char>(word[i]);
        if (byte < 0x20 || byte == 0x7F) {
            return 1;
        }
        const bool c1 = byte == 0xC2 && i + 1 < word.size() &&
                        static_cast<unsigned char>(word[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(word[i + 1]) <= 0x9F;
        return c1 ? 2 : 0;
    };
    bool controls = false;
    for (size_t i = 0; i < word.size() && !controls; ++i) {
        controls = control(i) > 0;
    }
    if (!controls) {
        std::string quoted = "'";
        for (char c : word) {
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        return quoted + "'";
    }
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string quoted = "$'";
    for (size_t i = 0; i < word.size(); ++i) {
        const size_t bytes = control(i);
        for (size_t k = 0; k < bytes; ++k) {
            const auto b = static_cast<unsigned char>(word[i + k]);
            quoted += "\\x";
            quoted += kDigits[b >> 4U];
            quoted += kDigits[b & 0xFU];
        }
        if (bytes > 0) {
            i += bytes - 1;
            continue;
        }
        if (word[i] == '\\' || word[i] == '\'') {
            quoted += '\\';
        }
        quoted += word[i];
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
