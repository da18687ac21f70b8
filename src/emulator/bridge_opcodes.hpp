// The opcodes the emulated bridge knows, by name, and the fixed answers of its status commands.
// Kept apart from the protocol layer's command table on purpose: the model is the tools'
// independent judge, so it states the chip's commands itself.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vtx::emu {

enum Opcode : uint8_t {
    kIdentify = 0x10,
    kCapabilities = 0x11,
    kEnclosureStatus = 0x13,
    kRaidStatus = 0x15,
    kDiskStatus = 0x17,
    kTopology = 0x19,
    kReadFlash = 0x20,
    kEraseFlashSector = 0x23,
    kWriteFlash = 0x25,
    kRebuild = 0x30,
    kRaidVerify = 0x35,
    kGetRegister = 0x50,
    kSetRegister = 0x51,
    kBistStart = 0x60,
    kBistResult = 0x61, // the self test's result; it also stops the test
    kModeChange = 0xB0,
    kReset = 0xF0,
};

// A number as the model's violations show it: "0x5000".
[[nodiscard]] inline std::string ModelHex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// What the capabilities answer says of the flash's size.
enum class CapabilitiesLayout : uint8_t;

// The answers of the status commands, whose contents the emulated bridge never changes: a
// bridge of five ports with disks on the first two, mirrored, in a cool enclosure.
[[nodiscard]] std::vector<uint8_t> CapabilitiesData(uint32_t flashSize, CapabilitiesLayout layout);
[[nodiscard]] std::vector<uint8_t> TopologyData();
[[nodiscard]] std::vector<uint8_t> RaidStatusData();
[[nodiscard]] std::vector<uint8_t> DiskStatusData();
[[nodiscard]] std::vector<uint8_t> EnclosureData();

} // namespace vtx::emu
