// The next bridge at a station's port through real udev and loop devices: each bridge at a reused
// node is updated as itself, its records and tables kept apart from the one before it.
#include "cli/station.hpp"
#include "emulator_process.hpp"
#include "station_support.hpp"
#include "workspace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace vtx {
namespace {

using namespace station_test;

// Two bridges of the same firmware whose configuration tables differ, taking turns at one port.
struct Port {
    Workspace work;
    std::string image = work.Image("0f0000000002");
    std::string flashX = work.Path("x.bin").string();
    std::string flashY = work.Path("y.bin").string();
    std::vector<uint8_t> originalX = work.BridgeFlash("0f0000000001", "x.bin", 1);
    std::vector<uint8_t> originalY = work.BridgeFlash("0f0000000001", "y.bin", 2);

    // The region after the update: the image behind the bridge's own table.
    [[nodiscard]] std::vector<uint8_t> Target(const std::vector<uint8_t>& original) const {
        auto target = test::ReadBytes(image);
        std::copy_n(original.begin(), 128, target.begin());
        return target;
    }
    [[nodiscard]] static std::vector<uint8_t> Region(const std::string& flash) {
        auto bytes = test::ReadBytes(flash);
        bytes.resize(0xF000);
        return bytes;
    }
};

// The erase of sector 0 runs, then its first chunk is refused on every try: the table is gone.
constexpr const char* kLoseTable = "status opcode=0x25 status=0xE0 address=0x0 count=3";

// The station case through the command line: X's update is cut at /dev/loopN; Y, attached next at
// the same node, is updated as a new bridge with its own table; X, back at the node, is warned
// about and finished with its own table.
TEST(StationPort, TheNextBridgeAtANodeIsANewBridgeAndTheFirstIsFinishedWhenItComesBack) {
    Port port;
    const test::LoopNumbers ports(1);
    ASSERT_TRUE(ports.Held());
    const int number = ports[0];
    std::string backupX;
    {
        EmulatorProcess x({.flashPath = port.flashX, .faults = kLoseTable, .loopNumber = number});
        ASSERT_TRUE(x.Ready());
        const auto cut = port.work.Vtxflash({"update", x.Loop(), port.image, "--yes", "--json"});
        ASSERT_EQ(cut.exitCode, 2) << cut.out << cut.err;
        backupX = nlohmann::json::parse(cut.out)["restore_backup"];
        ASSERT_FALSE(backupX.empty());
    }
    const std::string node = "/dev/loop" + std::to_string(number);
    {
        EmulatorProcess y({.flashPath = port.flashY, .loopNumber = number});
        ASSERT_TRUE(y.Ready());
        ASSERT_EQ(y.Loop(), node);
        const auto version = port.work.Vtxflash({"version", node, "--json"});
        EXPECT_EQ(nlohmann::json::parse(version.out, nullptr, false)["unfinished"], false)
            << version.out << version.err;
        const auto updated = port.work.Vtxflash({"update", node, port.image, "--yes", "--json"});
        ASSERT_EQ(updated.exitCode, 0) << updated.err;
        EXPECT_NE(updated.err.find("belongs to another bridge"), std::string::npos) << updated.err;
        EXPECT_NE(updated.err.find(backupX), std::string::npos) << updated.err;
        const auto json = nlohmann::json::parse(updated.out);
        const std::string backupY = json["backup"];
        EXPECT_FALSE(backupY.ends_with("-mixed.bin")) << backupY;
        EXPECT_EQ(json["restore_backup"], backupY);
    }
    EXPECT_EQ(Port::Region(port.flashY), port.Target(port.originalY))
        << "Y keeps its own table byte for byte";

    EmulatorProcess back({.flashPath = port.flashX, .loopNumber = number});
    ASSERT_TRUE(back.Ready());
    const auto warned = port.work.Vtxflash({"version", node});
    EXPECT_NE(warned.err.find("an earlier update of " + node), std::string::npos) << warned.err;
    EXPECT_NE(warned.err.find(backupX), std::string::npos) << warned.err;
    const auto finished = port.work.Vtxflash({"update", node, port.image, "--yes"});
    ASSERT_EQ(finished.exitCode, 0) << finished.err;
    EXPECT_NE(finished.err.find(backupX + " is written back"), std::string::npos) << finished.err;
    back.Stop();
    EXPECT_EQ(Port::Region(port.flashX), port.Target(port.originalX)) << "X has its own table";
}

// The same through the station: every bridge that arrives at the node is updated as itself.
TEST(StationPort, TheStationUpdatesEachBridgeAtAReusedNodeAsItself) {
    Port port;
    const test::LoopNumbers ports(1);
    ASSERT_TRUE(ports.Held());
    const int number = ports[0];
    test::SpawnedProgram station(WatchAt(ports, {"--update", port.image, "--json"}),
                                 port.work.Environment());
    AfterTheStartingDisks(station);
    {
        EmulatorProcess x({.flashPath = port.flashX, .faults = kLoseTable, .loopNumber = number});
        ASSERT_TRUE(x.Ready());
        ASSERT_TRUE(
            station.WaitForOutput(R"("device":")" + x.Loop() + R"(","event":"update-ended")", 120));
    }
    const std::string backupX = port.work.History()[0]["backup"];
    const std::string node = "/dev/loop" + std::to_string(number);
    {
        EmulatorProcess y({.flashPath = port.flashY, .loopNumber = number});
        ASSERT_TRUE(y.Ready());
        ASSERT_TRUE(station.WaitForOutput(R"("device":")" + node + R"(","event":"update-ended")",
                                          120, "other-bridge-record"));
    }
    {
        EmulatorProcess back({.flashPath = port.flashX, .loopNumber = number});
        ASSERT_TRUE(back.Ready());
        ASSERT_TRUE(station.WaitForOutput(R"("device":")" + node + R"(","event":"update-ended")",
                                          120, "unfinished-earlier-update"));
    }
    station.Signal(SIGINT);
    const auto result = station.Wait();
    EXPECT_NE(result.out.find(R"("backup":")" + backupX + R"(","device":")" + node +
                              R"(","event":"other-bridge-record")"),
              std::string::npos)
        << "one notice names the other bridge's backup: " << result.out;
    const auto ended = Ended(result.out, node);
    ASSERT_EQ(ended.size(), 3U) << result.out << result.err;
    EXPECT_EQ(ended[0]["outcome"], "failed");
    EXPECT_EQ(ended[1]["outcome"], "success");
    EXPECT_FALSE(ended[1]["backup"].get<std::string>().ends_with("-mixed.bin")) << ended[1].dump();
    EXPECT_EQ(ended[2]["outcome"], "success");
    EXPECT_EQ(Port::Region(port.flashY), port.Target(port.originalY)) << "Y kept its own table";
    EXPECT_EQ(Port::Region(port.flashX), port.Target(port.originalX)) << "X got its own back";
}

// A batch: X and Y leave the factory with the same flash. X's update is cut in sector 0 at
// /dev/loopN; Y, attached next at the node, is what X's update could have left had it stopped
// before its first change. A restore without a backup refuses and names X's record; Y is updated
// as itself; X, back at the node, is warned about and restored to its own flash from before.
TEST(StationPort, IdenticalBridgesOfABatchAtOneNodeAreKeptApart) {
    Port port;
    const test::LoopNumbers ports(1);
    ASSERT_TRUE(ports.Held());
    const int number = ports[0];
    const auto original = port.work.BridgeFlash("0f0000000001", "y.bin", 1);
    ASSERT_EQ(original, port.originalX) << "the same batch";
    std::string backupX;
    {
        EmulatorProcess x({.flashPath = port.flashX, .faults = kLoseTable, .loopNumber = number});
        ASSERT_TRUE(x.Ready());
        const auto cut = port.work.Vtxflash({"update", x.Loop(), port.image, "--yes", "--json"});
        ASSERT_EQ(cut.exitCode, 2) << cut.out << cut.err;
        backupX = nlohmann::json::parse(cut.out)["restore_backup"];
    }
    const std::string node = "/dev/loop" + std::to_string(number);
    {
        EmulatorProcess y({.flashPath = port.flashY, .loopNumber = number});
        ASSERT_TRUE(y.Ready());
        const auto version = port.work.Vtxflash({"version", node});
        EXPECT_NE(version.err.find("identical bridge recorded at " + node), std::string::npos)
            << version.err;
        EXPECT_EQ(version.err.find("an earlier update of"), std::string::npos)
            << "no warning that takes Y for X: " << version.err;
        const auto restore = port.work.Vtxflash({"restore", node, "--yes"});
        EXPECT_EQ(restore.exitCode, 1) << restore.out << restore.err;
        EXPECT_NE(restore.err.find("fits more than one recorded update"), std::string::npos)
            << restore.err;
        EXPECT_NE(restore.err.find(backupX), std::string::npos) << "names the candidate";
        const auto updated = port.work.Vtxflash({"update", node, port.image, "--yes", "--json"});
        ASSERT_EQ(updated.exitCode, 0) << updated.err;
        EXPECT_NE(updated.err.find("identical bridge"), std::string::npos) << updated.err;
        const auto json = nlohmann::json::parse(updated.out);
        EXPECT_FALSE(json["backup"].get<std::string>().ends_with("-mixed.bin")) << updated.out;
    }
    EXPECT_EQ(Port::Region(port.flashY), port.Target(original)) << "Y has its own table";
    {
        EmulatorProcess back({.flashPath = port.flashX, .loopNumber = number});
        ASSERT_TRUE(back.Ready());
        const auto warned = port.work.Vtxflash({"version", node});
        EXPECT_NE(warned.err.find("an earlier update of " + node), std::string::npos)
            << "Y's update did not close X's record: " << warned.err;
        const auto restored = port.work.Vtxflash({"restore", node, "--yes"});
        ASSERT_EQ(restored.exitCode, 0) << restored.err;
        EXPECT_NE(restored.err.find(backupX), std::string::npos) << restored.err;
    }
    auto before = port.originalX;
    before.resize(0xF000);
    EXPECT_EQ(Port::Region(port.flashX), before) << "X's own flash from before";
}

} // namespace
} // namespace vtx
