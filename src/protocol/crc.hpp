// CRC-32 of IEEE 802.3 and the two bit/byte helpers the packet format uses.
#pragma once

#include <cstdint>

namespace vtx {

// The lowest `bits` bits of value in reverse order (bit 0 becomes bit bits-1); higher bits are 0.
// bits is 1 to 32.
[[nodiscard]] constexpr uint32_t Reflect(uint32_t value, uint8_t bits) {
    uint32_t result = 0;
    for (uint32_t i = 1; i <= bits; ++i) {
        if ((value & 1U) != 0) {
            result |= 1U << (bits - i);
        }
        value >>= 1U;
    }
    return result;
}

// Reverses the first n bytes of buffer in place.
void BTLExchange(uint8_t* buffer, uint32_t n);

// Standard reflected CRC-32 (polynomial 0x04C11DB7, initial and final value 0xFFFFFFFF).
[[nodiscard]] uint32_t GetCrc32(const uint8_t* data, uint32_t length);

} // namespace vtx
