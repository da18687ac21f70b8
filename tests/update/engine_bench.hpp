// The engine tests' bench: a bridge emulated in this process with the factory flash of kOld, its
// images in a state home, and the notices as a user reads them.
#pragma once

#include "cli/words.hpp"
#include "emulator/emulated_devices.hpp"
#include "support/state_home.hpp"
#include "support/update_fixture.hpp"
#include "update/engine.hpp"

#include <string>
#include <vector>

namespace vtx::engine_test {

using test::FileBytes;
using test::kNew;
using test::kOld;
using test::kRegion;
using test::kSector;
using test::StateHome;
using test::WriteBytes;

// A bridge with the factory flash of kOld, reachable as `name`, and images in the state home.
struct Bench {
    explicit Bench(emu::BridgeConfig config = {}, const std::string& name = "bridge0")
        : model(std::move(config)), device(name) {
        model.LoadFlash(emu::FactoryFlash(kOld, 128 * 1024));
        old = model.Flash();
        devices.Attach(device, model);
    }

    std::string Image(const std::array<uint8_t, 6>& version, uint32_t size = kRegion) {
        const auto bytes = emu::MakeFirmwareImage(version, size);
        const auto path =
            home.Path("image-" + std::to_string(version[0]) + "-" + std::to_string(size) + ".bin")
                .string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // What the region must hold after an update to `version`: its image with the bridge's table.
    std::vector<uint8_t> Target(const std::array<uint8_t, 6>& version) const {
        auto target = emu::MakeFirmwareImage(version, kRegion);
        std::copy_n(old.begin(), 128, target.begin());
        return target;
    }

    UpdateRequest Request(const std::string& image) const {
        UpdateRequest request;
        request.device = device;
        request.image = image;
        request.state = home.Locations();
        return request;
    }

    bool SectorIs(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& expected,
                  uint32_t sector) const {
        return std::equal(flash.begin() + sector, flash.begin() + sector + kSector,
                          expected.begin() + sector);
    }

    StateHome home;
    emu::BridgeModel model;
    emu::EmulatedDevices devices;
    std::string device;
    std::vector<uint8_t> old;
};

// The command line's words for notices, one per line.
inline std::string Words(const std::vector<UpdateNotice>& notices) {
    std::string text;
    for (const auto& notice : notices) {
        text += cli::Words(notice) + "\n";
    }
    return text;
}

} // namespace vtx::engine_test
