// CRC-32, Reflect and BTLExchange against check values and an independent implementation.
#include "protocol/crc.hpp"

#include <gtest/gtest.h>
#include <random>
#include <vector>
#include <zlib.h>

namespace vtx {
namespace {

// Checks the checksum and bit helpers against fixed answers and, on random data of several
// lengths, against zlib's crc32. An empty input, even with a null pointer, must give 0.
TEST(Crc32, CheckValues) {
    EXPECT_EQ(GetCrc32(nullptr, 0), 0U);
    const std::string digits = "123456789";
    EXPECT_EQ(GetCrc32(reinterpret_cast<const uint8_t*>(digits.data()), 9), 0xCBF43926U);
}

TEST(Crc32, AgreesWithZlibOnRandomData) {
    // The fixed seed gives the same bytes on each run, so a failing length can be reproduced.
    std::mt19937 random(7740);
    for (uint32_t length : {1U, 3U, 16U, 144U, 511U, 4096U}) {
        std::vector<uint8_t> data(length);
        for (auto& byte : data) {
            byte = static_cast<uint8_t>(random());
        }
        SCOPED_TRACE(length);
        EXPECT_EQ(GetCrc32(data.data(), length), ::crc32(0L, data.data(), length));
    }
}

TEST(Reflect, ReversesTheLowestBits) {
    struct Case {
        uint32_t value;
        uint8_t bits;
        uint32_t expected;
    };
    // Bits above the chosen width are dropped: 0xFF01 at width 8 keeps 0x01, which becomes 0x80.
    for (const auto& c : {Case{1, 8, 0x80}, Case{0x80000000U, 32, 1}, Case{0x3, 4, 0xC},
                          Case{0xFF01, 8, 0x80}, Case{1, 1, 1}}) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(Reflect(c.value, c.bits), c.expected);
    }
}

TEST(BTLExchange, ReversesTheFirstBytesOnly) {
    struct Case {
        uint32_t n;
        std::array<uint8_t, 5> expected;
    };
    // Lengths 0 and 1 change nothing, and the fifth byte shows a write past n.
    for (const auto& c : {Case{0, {1, 2, 3, 4, 5}}, Case{1, {1, 2, 3, 4, 5}},
                          Case{3, {3, 2, 1, 4, 5}}, Case{4, {4, 3, 2, 1, 5}}}) {
        std::array<uint8_t, 5> bytes{1, 2, 3, 4, 5};
        BTLExchange(bytes.data(), c.n);
        SCOPED_TRACE(c.n);
        EXPECT_EQ(bytes, c.expected);
    }
}

} // namespace
} // namespace vtx
