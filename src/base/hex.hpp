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
// Which hexadecimal digits a text may hold: the lowercase the tools write (what a store keeps as
// bytes only when it reads back the same), or either case (what a user or an older file gave).
enum class HexDigits : uint8_t { Lowercase, EitherCase };
// The bytes of hexadecimal text of whole bytes; nullopt for anything else (an odd length,
// another character, a case the digits do not allow). Empty text is no bytes.
[[nodiscard]] std::optional<std::vector<uint8_t>> HexBytes(std::string_view text,
                                                           HexDigits digits = HexDigits::Lowercase);

// A CRC-32 as eight lowercase hexadecimal digits.
[[nodiscard]] std::string Crc32Hex(uint32_t crc);
// The same, or empty text for none: how a CRC-32 a record may lack is printed.
[[nodiscard]] std::string Crc32Hex(const std::optional<uint32_t>& crc);
// Eight hexadecimal digits (either case) as a CRC-32; none for anything else.
[[nodiscard]] std::optional<uint32_t> Crc32OfHex(std::string_view text);
// CRC-32s as eight hexadecimal digits each (either case), most significant first; empty for
// anything else.
[[nodiscard]] std::vector<uint32_t> Crc32sOfHex(std::string_view text);
// CRC-32s as four bytes each, most significant first, and back: empty for a length that is no
// multiple of four.
[[nodiscard]] std::vector<uint8_t> BytesOfCrc32s(std::span<const uint32_t> crcs);
[[nodiscard]] std::vector<uint32_t> Crc32sOfBytes(std::span<const uint8_t> bytes);

} // namespace vtx
