// JSON of byte strings: file and device names kept exact where they are not UTF-8.
#include "update/json_text.hpp"

#include "base/hex.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>

namespace vtx {
namespace {

// Length of the valid UTF-8 sequence at text[i], 0 when the byte there does not start one.
size_t SequenceLength(std::string_view text, size_t i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and fail
    // the range and mask tests.
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t lead = byte(i);
    if (lead < 0x80) {
        return 1;
    }
    size_t length = 0;
    uint32_t low = 0; // smallest code point this length may encode (no overlong forms)
    uint32_t code = 0;
    if ((lead & 0xE0U) == 0xC0U) {
        length = 2;
        low = 0x80;
        code = lead & 0x1FU;
    } else if ((lead & 0xF0U) == 0xE0U) {
        length = 3;
        low = 0x800;
        code = lead & 0x0FU;
    } else if ((lead & 0xF8U) == 0xF0U) {
        length = 4;
        low = 0x10000;
        code = lead & 0x07U;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused here, before the loop would read past
    // it.
    if (i + length > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0U) != 0x80U) {
            return 0;
        }
        // Each continuation byte adds six bits: C3 A9 starts with 0x03 and becomes (0x03 << 6) |
        // 0x29 = 0xE9.
        code = (code << 6U) | (byte(i + k) & 0x3FU);
    }
    // The bit patterns alone are not enough: C0 80 decodes to 0, below the 0x80 a two-byte form
    // must reach. Surrogates and values above 0x10FFFF are refused as well.
    if (code < low || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

std::string HexOfBytes(std::string_view bytes) {
    return HexText({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// Malformed hex gives nullopt rather than an error, which lets BytesMember fall back to the plain
// member.
std::optional<std::string> FromHex(std::string_view hex) {
    auto bytes = HexBytes(hex);
    if (!bytes) {
        return std::nullopt;
    }
    return std::string(bytes->begin(), bytes->end());
}

// A copy in which every string is UTF-8; object members that were not gain a "_hex" sibling.
nlohmann::json Clean(const nlohmann::json& json) {
    if (json.is_string()) {
        return Utf8Text(json.get_ref<const std::string&>());
    }
    if (json.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& item : json) {
            out.push_back(Clean(item));
        }
        return out;
    }
    if (json.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [key, value] : json.items()) {
            out[Utf8Text(key)] = Clean(value);
            // The test is on the original value, as the copy just stored is already escaped.
            // Strings inside arrays have no member name to hang a sibling on, so they keep only
            // the escaped form.
            if (value.is_string() && !IsUtf8(value.get_ref<const std::string&>())) {
                out[Utf8Text(key) + "_hex"] = HexOfBytes(value.get_ref<const std::string&>());
            }
        }
        return out;
    }
    return json;
}

// Checks keys as well as values at every depth, so that DumpJson builds the cleaned copy only for
// a document that needs it.
bool AllUtf8(const nlohmann::json& json) {
    if (json.is_string()) {
        return IsUtf8(json.get_ref<const std::string&>());
    }
    if (json.is_object()) {
        for (const auto& [key, value] : json.items()) {
            if (!IsUtf8(key) || !AllUtf8(value)) {
                return false;
            }
        }
        return true;
    }
    if (json.is_array()) {
        for (const auto& item : json) {
            if (!AllUtf8(item)) {
                return false;
            }
        }
    }
    // Reached by arrays whose items all passed, and by numbers, booleans and null, which hold no
    // text.
    return true;
}

} // namespace

bool IsUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const size_t length = SequenceLength(text, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string Utf8Text(std::string_view text) {
    if (IsUtf8(text)) {
        return std::string(text);
    }
    std::string out;
    // Four characters, as in \xff, and the terminating zero.
    char escape[5];
    for (size_t i = 0; i < text.size();) {
        const size_t length = SequenceLength(text, i);
        if (length == 0) {
            std::snprintf(escape, sizeof escape, "\\x%02x",
                          static_cast<unsigned>(static_cast<uint8_t>(text[i])));
            out += escape;
            // Steps over one byte only, so valid text right after a stray byte survives: E2 41
            // becomes \xe2A.
            ++i;
        } else if (text[i] == '\\') {
            // Only a text with a stray byte somewhere gets here; a valid one was returned with its
            // backslashes single. The bytes 5C FF become \\\xff, where the doubled backslash is
            // the real one.
            out += "\\\\";
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string DumpJson(const nlohmann::json& json, int indent) {
    // With this handler the library substitutes invalid UTF-8 instead of throwing.
    constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
    return AllUtf8(json) ? json.dump(indent, ' ', false, kReplace)
                         : Clean(json).dump(indent, ' ', false, kReplace);
}

std::string BytesMember(const nlohmann::json& object, const std::string& key) {
    if (!object.is_object()) {
        return "";
    }
    // The hex sibling has to be tried first: when it exists, the plain member holds the escaped
    // form, which is not the real name.
    if (const auto hex = object.find(key + "_hex"); hex != object.end() && hex->is_string()) {
        if (auto bytes = FromHex(hex->get_ref<const std::string&>())) {
            return *bytes;
        }
    }
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

} // namespace vtx
