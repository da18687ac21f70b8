// Station mode through real udev and loop devices: `vtxflash watch --update IMAGE` updates every
// bridge that arrives, once, says what it does on its lines, its terminal and its exit code. Each
// station is held to loop nodes its test holds (LoopNumbers), so other tests' bridges come and go
// beside it outside its ports. `update --all`, which updates every bridge of the machine, runs
// alone, and only where no bridge it did not create is attached.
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

TEST(Station, EachArrivingBridgeIsUpdatedOnceAndAGoneOneIsReported) {
    Workspace work;
    const test::LoopNumbers ports(4);
    ASSERT_TRUE(ports.Held());
    const auto image = work.Image("0d0000000009");
    const auto flashA = work.Path("a.bin").string();
    const auto original = work.Path("original.bin");
    std::filesystem::copy_file(image, original);
    test::SpawnedProgram station(WatchAt(ports, {"--update", image, "--json"}), work.Environment());
    // The image is read once: replaced on disk after the start, it reaches no bridge.
    ASSERT_TRUE(station.WaitForOutput("as read now", 60));
    AfterTheStartingDisks(station);
    std::filesystem::copy_file(work.Image("0f0000000001"), image,
                               std::filesystem::copy_options::overwrite_existing);
    std::string loopA;
    {
        EmulatorProcess a({.flashPath = flashA, .loopNumber = ports[0]});
        ASSERT_TRUE(a.Ready());
        loopA = a.Loop();
        ASSERT_TRUE(
            station.WaitForOutput(R"("device":")" + loopA + R"(","event":"update-ended")", 120))
            << "the first bridge is updated";
        EmulatorProcess b({.loopNumber = ports[1]});
        ASSERT_TRUE(b.Ready());
        ASSERT_TRUE(
            station.WaitForOutput(R"("device":")" + b.Loop() + R"(","event":"update-ended")", 120));
        EXPECT_EQ(work.Vtxflash({"verify", b.Loop(), original.string()}).exitCode, 0);
    }
    // The first bridge again, with the image already on it; then one unplugged mid-update. A
    // node may have served an earlier bridge of this test: only what the station says after a
    // mark is about the bridge that came after it.
    const size_t againMark = station.OutputRead();
    EmulatorProcess again({.flashPath = flashA, .loopNumber = ports[2]});
    ASSERT_TRUE(again.Ready());
    ASSERT_TRUE(station.WaitForOutput(
        R"("outcome":"unchanged")", 120,
        R"("device":")" + again.Loop() + R"(","event":"update-ended")", againMark))
        << "a bridge that holds the image is reported unchanged";
    // Every read of its disk takes 0.3 ms: its write lasts many seconds on any machine.
    const size_t slowMark = station.OutputRead();
    auto slow = std::make_unique<EmulatorProcess>(
        EmulatorProcess::Options{.delay = 2, .latency = 300, .loopNumber = ports[3]});
    ASSERT_TRUE(slow->Ready());
    const std::string slowLoop = slow->Loop();
    ASSERT_TRUE(station.WaitForOutput(R"("stage":"writing")", 120,
                                      R"("device":")" + slowLoop + R"(","event":"update-started")",
                                      slowMark))
        << "the station shows the write as it goes";
    // Its next step of the write: some sectors are written by then.
    ASSERT_TRUE(station.WaitForOutput(R"("stage":"writing")", 120, "", station.OutputRead()));
    slow->Kill();
    slow.reset();
    ASSERT_TRUE(station.WaitForOutput(R"("device":")" + slowLoop + R"(","event":"update-ended")",
                                      120, "", slowMark));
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
    EXPECT_TRUE(gone.back().value("gone", false)) << "the station says the disk went away";
    // Every start names the image it writes by its CRC: the one read at the start.
    const size_t named = result.err.find("CRC-32 ");
    ASSERT_NE(named, std::string::npos) << result.err;
    const std::string crc = result.err.substr(named + 7, 8);
    std::istringstream lines(result.out);
    int starts = 0;
    for (std::string line; std::getline(lines, line);) {
        const auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "update-started") {
            EXPECT_EQ(event.value("image_crc32", ""), crc) << line;
            ++starts;
        }
    }
    EXPECT_GE(starts, 4) << result.out;
    EXPECT_NE(result.out.find(R"("event":"stopped")"), std::string::npos) << result.out;
    EXPECT_EQ(result.exitCode, 2) << "a bridge left changed and unfinished sets the exit code";
}

// The station's lines as a person reads them: the stages as they come, a failure's restore command
// whole on its own line (the counts after it), the device named once per line.
TEST(Station, ItsLinesShowTheStagesAndARestoreCommandThatCanBePasted) {
    Workspace work;
    const test::LoopNumbers ports(1);
    ASSERT_TRUE(ports.Held());
    const auto image = work.Image("0d0000000007");
    test::SpawnedProgram station(WatchAt(ports, {"--update", image}), work.Environment());
    AfterTheStartingDisks(station);
    std::string loop;
    {
        EmulatorProcess failing({.faults = "status opcode=0x23 status=0xE0 address=0x5000 count=99",
                                 .loopNumber = ports[0]});
        ASSERT_TRUE(failing.Ready());
        loop = failing.Loop();
        if (!station.WaitForOutput(loop + ": bridges updated 0, unchanged 0, failed 1", 120)) {
            station.Signal(SIGINT);
            const auto stopped = station.Wait();
            FAIL() << "no failure counted for " << loop << "\n" << stopped.out << stopped.err;
        }
    }
    station.Signal(SIGINT);
    const auto result = station.Wait();
    EXPECT_NE(result.out.find(loop + ": Writing "), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find(loop + ": " + loop), std::string::npos) << result.out;
    const size_t restore = result.out.find("vtxflash restore ");
    ASSERT_NE(restore, std::string::npos) << result.out;
    const std::string line = result.out.substr(restore, result.out.find('\n', restore) - restore);
    EXPECT_TRUE(line.ends_with(".bin'") || line.ends_with(".bin")) << line;
}

// A bridge that failed and then came back and was finished is one bridge: it counts once, as
// updated, and the station's exit code follows its last state.
TEST(Station, ABridgeFinishedAfterAFailureCountsOnceAsUpdated) {
    Workspace work;
    const test::LoopNumbers ports(2);
    ASSERT_TRUE(ports.Held());
    const auto image = work.Image("0d0000000010");
    const auto flash = work.Path("bridge.bin").string();
    (void)work.BridgeFlash("010000000001", "bridge.bin", 7);
    test::SpawnedProgram station(WatchAt(ports, {"--update", image}), work.Environment());
    AfterTheStartingDisks(station);
    std::string loop;
    {
        EmulatorProcess failing({.flashPath = flash,
                                 .faults = "status opcode=0x25 status=0xE0 count=3 address=0x3000",
                                 .loopNumber = ports[0]});
        ASSERT_TRUE(failing.Ready());
        loop = failing.Loop();
        ASSERT_TRUE(station.WaitForOutput(loop + ": bridges updated 0, unchanged 0, failed 1", 120))
            << "the first run fails";
    }
    EmulatorProcess back({.flashPath = flash, .loopNumber = ports[1]});
    ASSERT_TRUE(back.Ready());
    const bool counted = station.WaitForOutput(
        back.Loop() + ": bridges updated 1, unchanged 0, failed 0, stopped 0", 120);
    station.Signal(SIGINT);
    const auto result = station.Wait();
    ASSERT_TRUE(counted) << result.out << result.err;
    EXPECT_EQ(result.exitCode, 0) << "the bridge ended whole";
    EXPECT_EQ(work.Vtxflash({"verify", back.Loop(), image}).exitCode, 0);
}

// Standard output on a full disk: the station still updates, and its exit status follows the
// fleet's rule (0 when every bridge holds the image), not "failed before anything was changed".
TEST(Station, OutputToAFullDiskKeepsTheFleetsExitRule) {
    Workspace work;
    const test::LoopNumbers ports(1);
    ASSERT_TRUE(ports.Held());
    const auto image = work.Image("0d0000000008");
    EmulatorProcess bridge({.loopNumber = ports[0]});
    ASSERT_TRUE(bridge.Ready());
    // Attached before the station starts: updated because --yes says so.
    test::SpawnedProgram station({"/bin/sh", "-c",
                                  "exec \"$0\" watch --update \"$1\" --yes --ports \"$2\" "
                                  ">/dev/full",
                                  VTX_FLASH_BIN, image, ports.Node(0)},
                                 work.Environment());
    bool updated = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Watched through the history, which the update ends once its flash is verified: reading it
    // takes no lease, so the station's update never finds the bridge busy (a verify would).
    while (!updated && std::chrono::steady_clock::now() < end) {
        const auto history = work.History();
        updated = history.is_array() && std::ranges::any_of(history, [](const auto& record) {
                      return record.value("result", "") == "success";
                  });
        if (!updated) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    if (!updated) {
        station.Signal(SIGINT);
        const auto failed = station.Wait();
        FAIL() << "the bridge was not updated: " << failed.err
               << work.Vtxflash({"verify", bridge.Loop(), image}).err;
    }
    // A stop waits for the worker to end.
    station.Signal(SIGINT);
    const auto result = station.Wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("could not be written to standard output"), std::string::npos)
        << result.err;
}

// On a terminal, a bridge being written has a line of its own, redrawn in place and erased at its
// end; the "DEVICE: Stage N%" lines go only to a standard output that is not the terminal, where
// they are the station's record.
TEST(Station, OnATerminalABridgeBeingWrittenHasALiveLine) {
    Workspace work;
    const test::LoopNumbers ports(1);
    ASSERT_TRUE(ports.Held());
    const auto image = work.Image("0d0000000007");
    const auto record = work.Path("station.out");
    const auto pidFile = work.Path("station.pid");
    // script(1) gives the station a terminal; the shell notes the station's pid, as the stop
    // signal must reach the station and not script.
    std::vector<std::string> environment = work.Environment();
    environment.insert(environment.end(), {"TERM=xterm", "SHELL=/bin/sh"});
    test::SpawnedProgram terminal({"/usr/bin/script", "-qefc",
                                   "echo $$ > '" + pidFile.string() + "'; exec '" + VTX_FLASH_BIN +
                                       "' watch --update '" + image + "'" + PortsWords(ports) +
                                       " > '" + record.string() + "'",
                                   "/dev/null"},
                                  environment);
    // After the disks attached at the start (see AfterTheStartingDisks).
    ASSERT_TRUE(terminal.WaitForOutput(kReady, 60)) << terminal.OutputSoFar();
    const auto readRecord = [&] {
        std::ifstream in(record);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::string loop;
    bool ended = false;
    {
        // Each stage is drawn as it starts, and the line is erased and drawn again at every
        // percent: any update, however fast, shows both.
        EmulatorProcess bridge({.loopNumber = ports[0]});
        ASSERT_TRUE(bridge.Ready());
        loop = bridge.Loop();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!ended && std::chrono::steady_clock::now() < end) {
            ended = readRecord().find(loop + ": bridges updated 1") != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    pid_t station = 0;
    std::ifstream(pidFile) >> station;
    ASSERT_GT(station, 0);
    ::kill(station, SIGINT);
    const auto result = terminal.Wait();
    const std::string lines = readRecord();
    ASSERT_TRUE(ended) << lines << result.out;
    EXPECT_EQ(result.exitCode, 0) << result.out;
    // The terminal: the bridge's live line, redrawn in place, and erased at the end.
    char live[64];
    std::snprintf(live, sizeof live, "%-16s %-10s [", loop.c_str(), "Writing");
    EXPECT_NE(result.out.find(live), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\x1b[1A\x1b[J"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find(loop + ": Writing"), std::string::npos)
        << "no stage lines on the terminal: " << result.out;
    // The record: the stage lines and the end, with no terminal codes.
    EXPECT_NE(lines.find(loop + ": Writing "), std::string::npos) << lines;
    EXPECT_NE(lines.find("Remove the bridge."), std::string::npos) << lines;
    EXPECT_EQ(lines.find('\x1b'), std::string::npos) << lines;
}

TEST(UpdateAll, UpdatesEveryBridgeThatListFinds) {
    Workspace work;
    const auto image = work.Image("0e0000000009");
    EmulatorProcess first({.loop = true});
    EmulatorProcess second({.loop = true, .version = "0e0000000009"});
    ASSERT_TRUE(first.Ready() && second.Ready());
    VTX_SKIP_BESIDE_OTHER_BRIDGES(work, first.Loop(), second.Loop());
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
