// JSON of byte strings. File and device names are bytes, not UTF-8; the JSON writer throws on
// anything else. Every JSON this project writes goes through DumpJson, which never throws: a
// string that is not UTF-8 is written with its stray bytes as \xNN, and, where it is the value
// of an object member, the exact bytes are kept beside it in hex under "<member>_hex", so a
// reader that needs the real name (the history's backup path) gets it back with BytesMember.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vtx {

[[nodiscard]] bool IsUtf8(std::string_view text);
// The text itself when it is UTF-8; otherwise every byte that is not part of a valid UTF-8
// sequence as \xNN (and every backslash of such a text doubled, so the form is unambiguous).
[[nodiscard]] std::string Utf8Text(std::string_view text);
// Serialises without ever throwing; indent as in nlohmann::json::dump.
[[nodiscard]] std::string DumpJson(const nlohmann::json& json, int indent = -1);
// The member's bytes: from "<key>_hex" when that is present and well-formed, else the string
// member itself; "" when neither is there or the member is not a string.
[[nodiscard]] std::string BytesMember(const nlohmann::json& object, const std::string& key);

} // namespace vtx
