// What the update layer's in-process tests share: the flash geometry they use, two firmware
// versions, and whole-file reads and writes of test files.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace vtx::test {

inline constexpr uint32_t kRegion = 0xF000;
inline constexpr uint32_t kSector = 0x1000;
inline constexpr std::array<uint8_t, 6> kOld{0x01, 0, 0, 0, 0, 0x01};
inline constexpr std::array<uint8_t, 6> kNew{0x02, 0, 0, 0, 0, 0x02};

inline std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const std::string& path, std::span<const uint8_t> bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

} // namespace vtx::test
