// Bytes as lowercase hexadecimal text and back: two digits a byte, most significant first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vtx {

[[nodiscard]] std::string HexText(std::span<const uint8_t> bytes);
// The bytes of lowercase hexadecimal text of whole bytes; nullopt for anything else (an odd
// length, another character, uppercase). Empty text is no bytes.
[[nodiscard]] std::optional<std::vector<uint8_t>> HexBytes(std::string_view text);

} // namespace vtx
