// Hexadecimal text of bytes and of CRC-32s, and back.
#include "base/hex.hpp"

namespace vtx {

std::string HexText(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const uint8_t byte : bytes) {
        text += kDigits[byte >> 4U];
        text += kDigits[byte & 0xFU];
    }
    return text;
}

std::optional<std::vector<uint8_t>> HexBytes(std::string_view text, HexDigits digits) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    const bool upper = digits == HexDigits::EitherCase;
    const auto digit = [upper](char c) -> int {
        return c >= '0' && c <= '9'            ? c - '0'
               : c >= 'a' && c <= 'f'          ? c - 'a' + 10
               : upper && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
    };
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return bytes;
}

std::string Crc32Hex(uint32_t crc) {
    const uint32_t one[] = {crc};
    return HexText(BytesOfCrc32s(one));
}

std::string Crc32Hex(const std::optional<uint32_t>& crc) {
    return crc ? Crc32Hex(*crc) : std::string();
}

std::optional<uint32_t> Crc32OfHex(std::string_view text) {
    if (text.size() != 8) {
        return std::nullopt;
    }
    const auto crcs = Crc32sOfHex(text);
    return crcs.size() == 1 ? std::optional(crcs.front()) : std::nullopt;
}

std::vector<uint32_t> Crc32sOfHex(std::string_view text) {
    const auto bytes = HexBytes(text, HexDigits::EitherCase);
    return bytes ? Crc32sOfBytes(*bytes) : std::vector<uint32_t>();
}

std::vector<uint8_t> BytesOfCrc32s(std::span<const uint32_t> crcs) {
    std::vector<uint8_t> bytes;
    bytes.reserve(crcs.size() * 4);
    for (const uint32_t crc : crcs) {
        for (const unsigned shift : {24U, 16U, 8U, 0U}) {
            bytes.push_back(static_cast<uint8_t>(crc >> shift));
        }
    }
    return bytes;
}

std::vector<uint32_t> Crc32sOfBytes(std::span<const uint8_t> bytes) {
    std::vector<uint32_t> crcs;
    if (bytes.size() % 4 != 0) {
        return crcs;
    }
    crcs.reserve(bytes.size() / 4);
    for (size_t i = 0; i < bytes.size(); i += 4) {
        crcs.push_back(uint32_t{bytes[i]} << 24U | uint32_t{bytes[i + 1]} << 16U |
                       uint32_t{bytes[i + 2]} << 8U | bytes[i + 3]);
    }
    return crcs;
}

} // namespace vtx
