// CRC-32 with a table built once at compile time by the same reflect-and-shift algorithm that
// would otherwise rebuild it on every call; the results are identical.
#include "crc.hpp"

#include <array>
#include <utility>

namespace vtx {
namespace {

constexpr std::array<uint32_t, 256> BuildTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t t = Reflect(i, 8) << 24U;
        for (int bit = 0; bit < 8; ++bit) {
            t = (t & 0x80000000U) != 0 ? (t << 1U) ^ 0x04C11DB7U : t << 1U;
        }
        table[i] = Reflect(t, 32);
    }
    return table;
}

constexpr auto kTable = BuildTable();
static_assert(kTable[1] == 0x77073096U);

} // namespace

void BTLExchange(uint8_t* buffer, uint32_t n) {
    for (uint32_t i = 0; i < n / 2; ++i) {
        std::swap(buffer[i], buffer[n - 1 - i]);
    }
}

uint32_t GetCrc32(const uint8_t* data, uint32_t length) {
    uint32_t crc = 0xFFFFFFFFU;
    for (uint32_t i = 0; i < length; ++i) {
        crc = (crc >> 8U) ^ kTable[(crc ^ data[i]) & 0xFFU];
    }
    return crc ^ 0xFFFFFFFFU;
}

} // namespace vtx
