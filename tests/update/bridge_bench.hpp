// The bridge tests' bench: emulated bridges of one firmware whose configuration tables differ, a
// station of them in this process, and the faults that cut an update.
#pragma once

#include "cli/words.hpp"
#include "emulator/emulated_devices.hpp"
#include "support/state_home.hpp"
#include "support/update_fixture.hpp"
#include "update/bridge_match.hpp"
#include "update/engine.hpp"

#include <string>
#include <vector>

namespace vtx::bridge_test {

using test::StateHome;

using test::FileBytes;
using test::kNew;
using test::kOld;
using test::kRegion;
using test::kSector;
using test::WriteBytes;

// The erase of 0x5000 is refused on every try: sectors 0-4 hold the new firmware, the rest the old.
inline const std::string kCutAtSector5 = "status opcode=0x23 status=0xE0 address=0x5000 count=3";
// Sector 0 is erased, then its first chunk is refused on every try: the table is gone.
inline const std::string kLoseTable = "status opcode=0x25 status=0xE0 address=0x0 count=3";

// A bridge with the factory firmware of kOld behind a configuration table of its own.
struct Bridge {
    explicit Bridge(uint8_t seed) {
        auto flash = emu::FactoryFlash(kOld, 128 * 1024);
        for (uint32_t i = 0; i < 128; ++i) {
            flash[i] = static_cast<uint8_t>((i * 7 + seed * 31 + 1) & 0xFFU);
        }
        model.LoadFlash(flash);
        original = model.Flash();
    }
    // The region after an update to version: its image with this bridge's table.
    [[nodiscard]] std::vector<uint8_t> Target(const std::array<uint8_t, 6>& version) const {
        auto target = emu::MakeFirmwareImage(version, kRegion);
        std::copy_n(original.begin(), 128, target.begin());
        return target;
    }
    [[nodiscard]] std::vector<uint8_t> Region() const {
        const auto flash = model.Flash();
        return {flash.begin(), flash.begin() + kRegion};
    }
    [[nodiscard]] std::vector<uint8_t> OriginalRegion() const {
        return {original.begin(), original.begin() + kRegion};
    }

    emu::BridgeModel model{emu::BridgeConfig{}};
    std::vector<uint8_t> original;
};

// Ports of a station: names that bridges are attached at, one after another.
struct Station {
    std::string Image(const std::array<uint8_t, 6>& version) {
        const auto path = home.Path("image-" + std::to_string(version[0]) + ".bin").string();
        WriteBytes(path, emu::MakeFirmwareImage(version, kRegion));
        return path;
    }

    // Attaches the bridge at the port, arms the faults, and runs one whole update.
    UpdateReport Update(Bridge& bridge, const std::string& port, const std::string& image,
                        const std::string& faults = "", DiskTags tags = {}) {
        devices.Attach(port, bridge.model, std::move(tags));
        const auto parsed = emu::ParseFaults(faults);
        EXPECT_TRUE(parsed.has_value()) << faults;
        for (const auto& fault : parsed.value_or(std::vector<emu::Fault>{})) {
            bridge.model.AddFault(fault);
        }
        UpdateRequest request;
        request.device = port;
        request.image = image;
        request.state = home.Locations();
        return Run(request);
    }

    UpdateReport Restore(const std::string& port, const std::string& backup,
                         ForeignTable foreign = ForeignTable::Refuse) {
        return Run(RestoreRequest{
            .device = port, .backup = backup, .foreignTable = foreign, .state = home.Locations()});
    }

    UpdateReport Run(const JobRequest& request) {
        UpdateReport report;
        auto job = UpdateJob::Prepare(devices, request);
        if (!job) {
            report.outcome = Outcome::FailedUnchanged;
            report.message = cli::Words(job.error());
            return report;
        }
        otherBridges = (*job)->Plan().otherBridges;
        for (const auto& notice : (*job)->Plan().notices) {
            notices += cli::Words(notice) + "\n";
        }
        if (auto backup = (*job)->Backup(); !backup) {
            report.outcome = Outcome::FailedUnchanged;
            report.message = cli::Words(backup.error());
            return report;
        }
        return (*job)->Apply({}, {});
    }

    StateHome home;
    std::vector<UpdateRecord> otherBridges; // as the last update's plan named them
    std::string notices;                    // every plan's notices, in the command line's words
    emu::EmulatedDevices devices;
};

inline const UpdateRecord& LastRecord(std::vector<UpdateRecord>& records) {
    EXPECT_FALSE(records.empty());
    return records.back();
}

} // namespace vtx::bridge_test
