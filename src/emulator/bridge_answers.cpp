// The fixed answers of the emulated bridge's status commands.
#include "emulator/bridge_model.hpp"
#include "emulator/bridge_opcodes.hpp"

#include <algorithm>
#include <string>

namespace vtx::emu {

std::vector<uint8_t> CapabilitiesData(uint32_t flashSize, CapabilitiesLayout layout) {
    // name, ports, RAID levels, flash size in KiB
    std::vector<uint8_t> d(47, 0);
    const char name[] = "VTX7740 EMULATED";
    std::copy_n(name, sizeof name - 1, d.begin());
    d[16] = 5;    // ports
    d[17] = 0x1F; // RAID 0, 1, 5, 10, JBOD
    if (layout == CapabilitiesLayout::FlashKiBAt18) {
        d[18] = static_cast<uint8_t>((flashSize / 1024) >> 8U);
        d[19] = static_cast<uint8_t>((flashSize / 1024) & 0xFFU);
    } else {
        d[18] = 0x00;
        d[19] = 0x20;
        for (uint32_t i = 0; i < 4; ++i) {
            d[24 + i] = static_cast<uint8_t>(flashSize >> (24U - 8U * i));
        }
    }
    return d;
}

std::vector<uint8_t> TopologyData() {
    // port count, then per port: index, link up, disk present
    std::vector<uint8_t> d(64, 0);
    d[0] = 5;
    for (uint8_t port = 0; port < 5; ++port) {
        d[1 + port * 3] = port;
        d[2 + port * 3] = 1;
        d[3 + port * 3] = port < 2 ? 1 : 0;
    }
    return d;
}

std::vector<uint8_t> RaidStatusData() {
    // one mirrored set over ports 0 and 1, healthy
    std::vector<uint8_t> d(68, 0);
    d[0] = 1;    // sets
    d[1] = 0x81; // selector of the set
    d[2] = 1;    // RAID 1
    d[3] = 0;    // healthy
    d[4] = 0b11; // member ports
    return d;
}

std::vector<uint8_t> DiskStatusData() {
    // 8 entries of 48 bytes: port, present, model text
    std::vector<uint8_t> d(384, 0);
    for (uint8_t disk = 0; disk < 8; ++disk) {
        d[disk * 48] = disk;
        d[disk * 48 + 1] = disk < 2 ? 1 : 0;
        if (disk < 2) {
            const std::string model = "EMULATED DISK " + std::to_string(disk);
            std::copy(model.begin(), model.end(), d.begin() + disk * 48 + 8);
        }
    }
    return d;
}

std::vector<uint8_t> EnclosureData() {
    // temperature in C, fan rpm (big endian), power good, alarms
    std::vector<uint8_t> d(8, 0);
    d[0] = 35;
    d[1] = 0x04;
    d[2] = 0xB0;
    d[3] = 1;
    return d;
}

} // namespace vtx::emu
