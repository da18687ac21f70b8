// Station mode through real udev and loop devices: `vtxflash watch --update IMAGE` updates every
// bridge that arrives. It updates every bridge on the machine, so these tests run alone
// (RUN_SERIAL).
#include "emulator_process.hpp"
#include "workspace.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <sstream>

namespace vtx {
namespace {

using test::EmulatorProcess;
using test::Workspace;

// The "update-ended" events of one device, from the station's JSON lines.
std::vector<nlohmann::json> Ended(const std::string& out, const std::string& device) {
    std::vector<nlohmann::json> events;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "update-ended" &&
            event.value("device", "") == device) {
            events.push_back(event);
        }
    }
    return events;
}

TEST(Station, EachArrivingBridgeIsUpdatedOnceAndAGoneOneIsReported) {
    Workspace work;
    const auto image = work.Image("0d0000000009");
    const auto flashA = work.Path("a.bin").string();
    test::SpawnedProgram station({VTX_FLASH_BIN, "watch", "--update", image, "--json"},
                                 work.Environment());
    std::string loopA;
    {
        EmulatorProcess a({.loop = true, .flashPath = flashA});
        ASSERT_TRUE(a.Ready());
        loopA = a.Loop();
        ASSERT_TRUE(
            station.WaitForOutput(R"("device":")" + loopA + R"(","event":"update-ended")", 120))
            << "the first bridge is updated";
        EmulatorProcess b({.loop = true});
        ASSERT_TRUE(b.Ready());
        ASSERT_TRUE(
            station.WaitForOutput(R"("device":")" + b.Loop() + R"(","event":"update-ended")", 120));
        EXPECT_EQ(work.Vtxflash({"verify", b.Loop(), image}).exitCode, 0);
    }
    // The first bridge again, with the image already on it; then one unplugged mid-update.
    EmulatorProcess again({.loop = true, .flashPath = flashA});
    ASSERT_TRUE(again.Ready());
    ASSERT_TRUE(station.WaitForOutput(
        R"("device":")" + again.Loop() + R"(","event":"update-ended")", 120, "unchanged"))
        << "a bridge that holds the image is reported unchanged";
    auto slow =
        std::make_unique<EmulatorProcess>(EmulatorProcess::Options{.loop = true, .delay = 30});
    ASSERT_TRUE(slow->Ready());
    const std::string slowLoop = slow->Loop();
    ASSERT_TRUE(
        station.WaitForOutput(R"("device":")" + slowLoop + R"(","event":"update-started")", 60));
    std::this_thread::sleep_for(std::chrono::seconds(4)); // into the write
    slow->Kill();
    slow.reset();
    ASSERT_TRUE(
        station.WaitForOutput(R"("device":")" + slowLoop + R"(","event":"update-ended")", 120));
    station.Signal(SIGINT);
    const auto result = station.Wait();
    const auto first = Ended(result.out, loopA);
    ASSERT_FALSE(first.empty()) << result.out;
    EXPECT_EQ(first.front()["outcome"], "success") << result.out;
    // The node may have served an earlier bridge of this test: its last event is the gone one.
    const auto gone = Ended(result.out, slowLoop);
    ASSERT_FALSE(gone.empty()) << result.out << result.err;
    EXPECT_EQ(gone.back()["outcome"], "failed") << gone.back().dump();
    EXPECT_FALSE(gone.back()["completed"].empty()) << "its flash state is reported";
    EXPECT_FALSE(gone.back()["untouched"].empty());
    EXPECT_EQ(gone.back()["exit_code"], 2);
    EXPECT_NE(result.out.find(R"("event":"stopped")"), std::string::npos) << result.out;
    EXPECT_EQ(result.exitCode, 2) << "a bridge left changed and unfinished sets the exit code";
}

TEST(UpdateAll, UpdatesEveryBridgeThatListFinds) {
    Workspace work;
    const auto image = work.Image("0e0000000009");
    EmulatorProcess first({.loop = true});
    EmulatorProcess second({.loop = true, .version = "0e0000000009"});
    ASSERT_TRUE(first.Ready() && second.Ready());
    const auto result = work.Vtxflash({"update", "--all", image, "--yes", "--json"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto json = nlohmann::json::parse(result.out, nullptr, false);
    ASSERT_TRUE(json.is_object()) << result.out;
    std::map<std::string, std::string> outcomes;
    for (const auto& entry : json["devices"]) {
        outcomes[entry["device"]] = entry["outcome"];
    }
    EXPECT_EQ(outcomes.size(), 2U) << "the bridges and nothing else: " << result.out;
    EXPECT_EQ(outcomes[first.Loop()], "success");
    EXPECT_EQ(outcomes[second.Loop()], "unchanged") << "it held the image already";
    EXPECT_EQ(work.Vtxflash({"verify", first.Loop(), image}).exitCode, 0);
}

} // namespace
} // namespace vtx
