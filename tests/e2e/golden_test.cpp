// The golden traces: what the host sends to a bridge, pinned. Each step of each scenario was
// recorded once against vtx-emulator into tests/golden/ (scripts/golden.sh); the test replays each
// one strictly with today's binary. A change in what the host sends (another packet order, an
// extra command, a different resend) fails with the exchange expected and the one sent, decoded.
#include "emulator_process.hpp"
#include "workspace.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vtx {
namespace {

using test::EmulatorProcess;
using test::Workspace;

struct Step {
    std::string trace;             // the file under tests/golden
    std::vector<std::string> args; // {DISK}, {IMAGE:version}, {OUT:name}, {BYTES128}
    int exitCode = 0;
};

struct Scenario {
    EmulatorProcess::Options emulator; // when recording; a replay needs none
    std::vector<Step> steps;           // in order, sharing one state directory
};

// Every command that speaks to a bridge (list aside: it probes the machine's own disks too).
const Scenario kCommands{
    {},
    {
        {"identify.trace", {"identify", "{DISK}"}, 0},
        {"version.trace", {"version", "{DISK}"}, 0},
        {"status-topology.trace", {"status", "{DISK}", "topology"}, 0},
        {"status-capabilities.trace", {"status", "{DISK}", "capabilities"}, 0},
        {"status-raid.trace", {"status", "{DISK}", "raid"}, 0},
        {"status-disks.trace", {"status", "{DISK}", "disks"}, 0},
        {"status-enclosure.trace", {"status", "{DISK}", "enclosure"}, 0},
        {"register-get.trace", {"register", "get", "{DISK}", "0xFF5"}, 0},
        {"register-set.trace", {"register", "set", "{DISK}", "0x12", "0x34"}, 0},
        {"bist-start.trace", {"bist", "start", "{DISK}", "1", "2", "3"}, 0},
        {"bist-stop.trace", {"bist", "stop", "{DISK}"}, 0},
        {"rebuild.trace", {"rebuild", "{DISK}", "0x80", "0"}, 0},
        {"raid-verify.trace", {"raid-verify", "{DISK}", "0x80", "0"}, 0},
        {"mode-change.trace", {"mode-change", "{DISK}", "{BYTES128}"}, 0},
        {"verify.trace", {"verify", "{DISK}", "{IMAGE:0d0000000010}"}, 3},
        {"backup.trace", {"backup", "{DISK}", "{OUT:backup.bin}"}, 0},
        {"reset.trace", {"reset", "{DISK}"}, 0},
    }};

// An update of every sector, the same image again (nothing to do), and the restore that puts the
// flash from before back without a backup named.
const Scenario kUpdate{
    {},
    {
        {"update-new.trace", {"update", "{DISK}", "{IMAGE:0d0000000011}", "--yes"}, 0},
        {"update-same.trace", {"update", "{DISK}", "{IMAGE:0d0000000011}", "--yes"}, 0},
        {"restore.trace", {"restore", "{DISK}", "--yes"}, 0},
    }};

// An update cut by an erase the bridge refuses three times, then finished.
const Scenario kCut{
    {.faults = "status opcode=0x23 status=0xE0 address=0x5000 count=3\n"},
    {
        {"update-cut.trace", {"update", "{DISK}", "{IMAGE:0d0000000012}", "--yes"}, 2},
        {"update-finish.trace", {"update", "{DISK}", "{IMAGE:0d0000000012}", "--yes"}, 0},
    }};

std::vector<std::string> Expand(const Workspace& work, const std::vector<std::string>& args,
                                const std::string& disk) {
    std::vector<std::string> expanded;
    for (const auto& arg : args) {
        if (arg == "{DISK}") {
            expanded.push_back(disk);
        } else if (arg.starts_with("{IMAGE:")) {
            expanded.push_back(work.Image(arg.substr(7, arg.size() - 8)));
        } else if (arg.starts_with("{OUT:")) {
            const auto path = work.Path(arg.substr(5, arg.size() - 6));
            std::filesystem::remove(path);
            expanded.push_back(path.string());
        } else if (arg == "{BYTES128}") {
            const auto path = work.Path("mode-128.bin");
            std::ofstream(path, std::ios::binary) << std::string(128, '\x5a');
            expanded.push_back(path.string());
        } else {
            expanded.push_back(arg);
        }
    }
    return expanded;
}

// Replays every step (or, with VTXFLASH_GOLDEN_RECORD=DIR, records it anew into DIR).
void RunScenario(const Scenario& scenario) {
    Workspace work;
    const char* record = std::getenv("VTXFLASH_GOLDEN_RECORD");
    std::unique_ptr<EmulatorProcess> bridge;
    if (record != nullptr) {
        bridge = std::make_unique<EmulatorProcess>(scenario.emulator);
        ASSERT_TRUE(bridge->Ready());
    }
    for (const auto& step : scenario.steps) {
        SCOPED_TRACE(step.trace);
        if (record != nullptr) {
            const auto trace = std::filesystem::path(record) / step.trace;
            std::filesystem::remove(trace);
            std::vector<std::string> args{"--trace", trace.string()};
            const auto expanded = Expand(work, step.args, bridge->Disk());
            args.insert(args.end(), expanded.begin(), expanded.end());
            const auto result = work.Vtxflash(args);
            EXPECT_EQ(result.exitCode, step.exitCode) << result.err;
            continue;
        }
        EmulatorProcess replay({.replay = std::string(VTX_GOLDEN_DIR) + "/" + step.trace});
        ASSERT_TRUE(replay.Ready());
        const auto result = work.Vtxflash(Expand(work, step.args, replay.Disk()));
        const auto served = replay.Stop();
        EXPECT_EQ(served.exitCode, 0)
            << "the host did not send what the golden trace holds (scripts/golden.sh records "
               "them anew when a change of what it sends is meant):\n"
            << served.out;
        EXPECT_EQ(result.exitCode, step.exitCode) << result.out << result.err;
    }
}

TEST(Golden, EveryCommandSendsWhatItsTraceHolds) {
    RunScenario(kCommands);
}

TEST(Golden, AnUpdateTheSameImageAgainAndARestore) {
    RunScenario(kUpdate);
}

TEST(Golden, ACutUpdateAndTheOneThatFinishesIt) {
    RunScenario(kCut);
}

} // namespace
} // namespace vtx
