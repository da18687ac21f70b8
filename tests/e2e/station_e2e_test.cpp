// Station mode through real udev and loop devices: `vtxflash watch --update IMAGE` updates every
// bridge that arrives, and the next bridge at a port gets the node of the one before it. Each
// station is held to loop nodes its test holds (LoopNumbers), so other tests' bridges come and go
// beside it outside its ports. `update --all`, which updates every bridge of the machine, runs
// alone, and only where no bridge it did not create is attached; so does the test that counts
// the commands a bridge outside the station's ports got.
#include "cli/station.hpp"
#include "emulator_process.hpp"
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

// The disks attached when a station starts are dealt with first; a bridge that arrived before
// the station says it is ready would be "attached before the station started" and skipped. A
// test's bridge comes after.
constexpr const char* kReady = "Station: ready";
void AfterTheStartingDisks(test::SpawnedProgram& station) {
    ASSERT_TRUE(station.WaitForOutput(kReady, 60)) << station.OutputSoFar();
}

// A station's command line held to the loop nodes the test holds: other tests' bridges, attached
// beside it, are outside its ports and never probed.
std::vector<std::string> WatchAt(const test::LoopNumbers& ports, std::vector<std::string> args) {
    std::vector<std::string> argv{VTX_FLASH_BIN, "watch"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.emplace_back("--ports");
    for (size_t i = 0; i < ports.Size(); ++i) {
        argv.push_back(ports.Node(i));
    }
    return argv;
}

// The same ports as words of a shell's command line.
std::string PortsWords(const test::LoopNumbers& ports) {
    std::string words = " --ports";
    for (size_t i = 0; i < ports.Size(); ++i) {
        words += " '" + ports.Node(i) + "'";
    }
    return words;
}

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

// A bridge attached before the station started is no bridge the operator just plugged in: with
// nobody to ask and no --yes, it is skipped, counted, never written, and in the report.
TEST(StationPort, ABridgeAttachedBeforeTheStartIsSkippedWithoutAnAnswer) {
    Workspace work;
    const test::LoopNumbers ports(1);
    ASSERT_TRUE(ports.Held());
    const auto image = work.Image("0d0000000006");
    const auto report = work.Path("line.csv");
    EmulatorProcess bridge({.loopNumber = ports[0]});
    ASSERT_TRUE(bridge.Ready());
    test::SpawnedProgram station(
        WatchAt(ports, {"--update", image, "--json", "--report", report.string()}),
        work.Environment());
    ASSERT_TRUE(station.WaitForOutput(R"("event":"skipped")", 60));
    station.Signal(SIGINT);
    const auto result = station.Wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("give --yes to update them"), std::string::npos) << result.err;
    EXPECT_NE(result.out.find("skipped 1, in progress 0"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("update-started"), std::string::npos) << result.out;
    EXPECT_EQ(work.Vtxflash({"verify", bridge.Loop(), image}).exitCode, 3)
        << "the flash does not hold the image: nothing was written";
    std::ifstream rows(report);
    const std::string csv((std::istreambuf_iterator<char>(rows)), std::istreambuf_iterator<char>());
    EXPECT_NE(csv.find(bridge.Loop()), std::string::npos) << csv;
    EXPECT_NE(csv.find(",skipped,attached before the station started,"), std::string::npos) << csv;
}

// An older image than the bridge runs is written as asked, and the station says it was a
// downgrade: on its lines and in the production record's last column.
TEST(StationPort, ADowngradeIsSaidAndInTheProductionRecord) {
    Workspace work;
    const test::LoopNumbers ports(1);
    ASSERT_TRUE(ports.Held());
    EmulatorProcess bridge({.loopNumber = ports[0]}); // runs 010000000001
    ASSERT_TRUE(bridge.Ready());
    const auto report = work.Path("line.csv");
    test::SpawnedProgram station(WatchAt(ports, {"--update", work.Image("00ff00000001"), "--yes",
                                                 "--json", "--report", report.string()}),
                                 work.Environment());
    ASSERT_TRUE(station.WaitForOutput(R"("event":"update-ended")", 120)) << station.OutputSoFar();
    station.Signal(SIGINT);
    const auto result = station.Wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("a downgrade: " + bridge.Loop() + " now runs 00ff00000001"),
              std::string::npos)
        << result.out;
    std::ifstream in(report);
    std::string row;
    for (std::string line; std::getline(in, line);) {
        row = line;
    }
    EXPECT_NE(row.find(",success,"), std::string::npos) << row;
    EXPECT_TRUE(row.ends_with(",yes")) << row;
    // No field of this row holds a comma: its columns are counted by them.
    EXPECT_EQ(std::ranges::count(row, ',') + 1, 17) << row;
}

// A production record begun by an earlier version, without the downgrade column, keeps its
// columns: its header stays and its rows leave that column out, so every row has its header's.
TEST(ProductionRecord, AFileBegunWithTheEarlierColumnsKeepsThem) {
    Workspace work;
    const auto path = work.Path("earlier.csv");
    std::ofstream(path) << cli::ProductionRecord::kEarlierHeader << "\n";
    auto earlier = cli::ProductionRecord::Open(path.string());
    ASSERT_TRUE(earlier.has_value()) << earlier.error().message;
    EXPECT_TRUE(earlier->EarlierColumns());
    std::vector<std::string> fields(16, "f");
    fields.emplace_back("yes");
    ASSERT_TRUE(earlier->Append(fields).has_value());
    const auto fresh = work.Path("fresh.csv");
    auto made = cli::ProductionRecord::Open(fresh.string());
    ASSERT_TRUE(made.has_value()) << made.error().message;
    EXPECT_FALSE(made->EarlierColumns());
    ASSERT_TRUE(made->Append(fields).has_value());
    const auto lines = [](const std::filesystem::path& file) {
        std::ifstream in(file);
        std::vector<std::string> all;
        for (std::string line; std::getline(in, line);) {
            all.push_back(line);
        }
        return all;
    };
    const auto kept = lines(path);
    ASSERT_EQ(kept.size(), 2U);
    EXPECT_EQ(kept[0], cli::ProductionRecord::kEarlierHeader);
    EXPECT_EQ(std::ranges::count(kept[1], ','), 15) << kept[1];
    const auto both = lines(fresh);
    ASSERT_EQ(both.size(), 2U);
    EXPECT_EQ(both[0], cli::ProductionRecord::kHeader);
    EXPECT_TRUE(both[1].ends_with(",yes")) << both[1];
}

// The station's state file says what each port is doing, the counts and the last failure with
// what to do; it is replaced whole, so every read while the station writes it is a whole state,
// and station-status prints it for a person.
TEST(StationPort, StationStatusShowsEachPortTheCountsAndTheLastFailure) {
    Workspace work;
    const test::LoopNumbers ports(1);
    ASSERT_TRUE(ports.Held());
    // Every erase of 0x5000 is refused: the update fails with the flash mixed.
    EmulatorProcess bridge({.faults = "status opcode=0x23 status=0xE0 address=0x5000 count=999",
                            .loopNumber = ports[0]});
    ASSERT_TRUE(bridge.Ready());
    const auto image = work.Image("0d0000000031");
    test::SpawnedProgram station(WatchAt(ports, {"--update", image, "--yes", "--json"}),
                                 work.Environment());
    const auto status = [&work](std::vector<std::string> args) {
        args.insert(args.begin(), "station-status");
        return work.Vtxflash(args);
    };
    // Read again and again while the bridge is written: never half a file.
    size_t reads = 0;
    bool updating = false;
    bool ended = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!ended && std::chrono::steady_clock::now() < end) {
        const auto read = status({"--json"});
        if (read.exitCode == 0) {
            const auto state = nlohmann::json::parse(read.out, nullptr, false);
            ASSERT_TRUE(state.is_object()) << read.out;
            ++reads;
            updating = updating || (state["bridges"].contains(bridge.Loop()) &&
                                    state["bridges"][bridge.Loop()]["state"] == "updating");
            ended = state["counts"].value("failed", 0) > 0;
        }
    }
    ASSERT_TRUE(ended) << station.OutputSoFar();
    EXPECT_GT(reads, 0U);
    EXPECT_TRUE(updating) << "a read saw the port updating";
    const auto json = status({"--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const auto state = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(state.is_object()) << json.out;
    EXPECT_EQ(state["running"], true);
    EXPECT_EQ(state["station"], "default");
    EXPECT_EQ(state["image"], image);
    EXPECT_EQ(state["counts"]["failed"], 1) << json.out;
    EXPECT_EQ(state["counts"]["in_progress"], 0) << json.out;
    const auto& port = state["bridges"][bridge.Loop()];
    EXPECT_EQ(port["state"], "idle") << json.out;
    EXPECT_EQ(port["last"]["result"], "failed") << json.out;
    EXPECT_EQ(state["last_failure"]["node"], bridge.Loop()) << json.out;
    EXPECT_NE(state["last_failure"]["reason"].get<std::string>().find("plug it in again"),
              std::string::npos)
        << "what to do: " << json.out;
    const auto text = status({});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("station default on "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("bridges updated 0, unchanged 0, failed 1"), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("last failure: " + bridge.Loop()), std::string::npos) << text.out;

    station.Signal(SIGTERM);
    EXPECT_EQ(station.Wait().exitCode, 2) << "a bridge was left mixed";
    const auto after = nlohmann::json::parse(status({"--json"}).out, nullptr, false);
    ASSERT_TRUE(after.is_object());
    EXPECT_EQ(after["running"], false);
    EXPECT_EQ(after["now"], "stopped");
    // A station never started is said, with what to do.
    const auto none = status({"line7"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_NE(none.err.find("no station called line7"), std::string::npos) << none.err;
    EXPECT_EQ(status({"../etc"}).exitCode, 4) << "a name is a plain word";
}

// A station run as its unit runs it: no terminal, everything from [station NAME] of the
// configuration. attached = update updates the bridge already at its port at the start, and the
// production record named there gets its row.
TEST(StationPort, AStationFromItsConfigurationUpdatesTheBridgeAttachedAtItsStart) {
    Workspace work;
    const auto image = work.Image("0d0000000012");
    const auto report = work.Path("line.csv");
    EmulatorProcess bridge({.loop = true});
    ASSERT_TRUE(bridge.Ready());
    const auto config = work.Path("vtxflash.conf");
    std::ofstream(config) << "[station line1]\nports = " << bridge.Loop() << "\nimage = " << image
                          << "\nreport = " << report.string() << "\nattached = update\n";
    std::filesystem::permissions(config, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_write);
    test::SpawnedProgram station(
        {VTX_FLASH_BIN, "--config", config.string(), "watch", "--station", "line1", "--json"},
        work.Environment());
    ASSERT_TRUE(
        station.WaitForOutput(R"("device":")" + bridge.Loop() + R"(","event":"update-ended")", 120))
        << station.OutputSoFar();
    station.Signal(SIGTERM);
    const auto result = station.Wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(work.Vtxflash({"verify", bridge.Loop(), image}).exitCode, 0)
        << "the bridge attached at the start holds the image";
    std::ifstream rows(report);
    const std::string csv((std::istreambuf_iterator<char>(rows)), std::istreambuf_iterator<char>());
    EXPECT_NE(csv.find(bridge.Loop()), std::string::npos) << csv;
    EXPECT_NE(csv.find(",success,"), std::string::npos) << csv;

    // A station the configuration does not name is a usage error that says what to add.
    const auto unnamed =
        work.Vtxflash({"--config", config.string(), "watch", "--station", "line2"});
    EXPECT_EQ(unnamed.exitCode, 4);
    EXPECT_NE(unnamed.err.find("no [station line2] with an image in " + config.string()),
              std::string::npos)
        << unnamed.err;
}

// Where no journal runs, the test stands in for it at its socket: each datagram of the native
// protocol is one entry of KEY=VALUE lines. Removed, with what it made, however the test ends.
class FakeJournal {
  public:
    static constexpr const char* kSocket = "/run/systemd/journal/socket";
    FakeJournal() {
        for (const char* dir : {"/run/systemd", "/run/systemd/journal"}) {
            if (::mkdir(dir, 0755) == 0) {
                made_.insert(made_.begin(), dir);
            }
        }
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", kSocket);
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~FakeJournal() {
        ::close(fd_);
        if (bound_) {
            ::unlink(kSocket);
        }
        for (const auto& dir : made_) {
            ::rmdir(dir.c_str());
        }
    }
    FakeJournal(const FakeJournal&) = delete;
    FakeJournal& operator=(const FakeJournal&) = delete;
    [[nodiscard]] bool Bound() const { return bound_; }
    // Every entry received so far, each as its fields.
    std::vector<std::map<std::string, std::string>> Entries() {
        std::vector<char> buffer(1 << 16);
        for (ssize_t got = 0; (got = ::recv(fd_, buffer.data(), buffer.size(), 0)) > 0;) {
            std::map<std::string, std::string> entry;
            std::istringstream lines(std::string(buffer.data(), static_cast<size_t>(got)));
            for (std::string line; std::getline(lines, line);) {
                const auto equals = line.find('=');
                if (equals != std::string::npos) {
                    entry[line.substr(0, equals)] = line.substr(equals + 1);
                }
            }
            entries_.push_back(std::move(entry));
        }
        return entries_;
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
    std::vector<std::string> made_;
    std::vector<std::map<std::string, std::string>> entries_;
};

// A station whose standard error is the journal's ($JOURNAL_STREAM names it, as systemd sets it
// for a service) sends each bridge's end as a structured entry: the fixed MESSAGE_ID and the
// bridge's fields, the image's SHA-256 among them.
TEST(StationPort, EachBridgesEndIsAnEntryOfTheJournal) {
    if (std::filesystem::exists(FakeJournal::kSocket)) {
        GTEST_SKIP() << "a journal runs here: its entries are not the test's to read back";
    }
    Workspace work;
    FakeJournal journal;
    ASSERT_TRUE(journal.Bound());
    const auto image = work.Image("0d0000000013");
    EmulatorProcess bridge({.loop = true});
    ASSERT_TRUE(bridge.Ready());
    // JOURNAL_STREAM names the station's standard error (the test's pipe), as systemd names the
    // journal's stream for a service.
    const std::string script =
        "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2); exec \"$0\" \"$@\"";
    test::SpawnedProgram station({"/bin/sh", "-c", script, VTX_FLASH_BIN, "watch", "--update",
                                  image, "--ports", bridge.Loop(), "--yes", "--json"},
                                 work.Environment());
    ASSERT_TRUE(station.WaitForOutput(R"("event":"update-ended")", 120)) << station.OutputSoFar();
    station.Signal(SIGTERM);
    const auto ended = station.Wait();
    EXPECT_EQ(ended.exitCode, 0) << ended.err;
    EXPECT_EQ(ended.err.find("did not take the entry"), std::string::npos) << ended.err;
    const auto entries = journal.Entries();
    const auto entry = std::ranges::find_if(entries, [&](const auto& e) {
        return e.contains("VTXFLASH_NODE") && e.at("VTXFLASH_NODE") == bridge.Loop();
    });
    ASSERT_NE(entry, entries.end()) << entries.size() << " entries";
    EXPECT_EQ(entry->at("MESSAGE_ID"), "3b8e5c1f0a7d4e29b6c0f4a1d2e3c5b7");
    EXPECT_EQ(entry->at("VTXFLASH_RESULT"), "success");
    EXPECT_EQ(entry->at("VTXFLASH_VERSION_BEFORE"), "010000000001");
    EXPECT_EQ(entry->at("VTXFLASH_VERSION_AFTER"), "0d0000000013");
    EXPECT_EQ(entry->at("VTXFLASH_IMAGE"), image);
    EXPECT_EQ(entry->at("VTXFLASH_IMAGE_SHA256").size(), 64U);
    EXPECT_EQ(entry->at("VTXFLASH_IMAGE_CRC32").size(), 8U);
    EXPECT_EQ(entry->at("VTXFLASH_ERROR"), "");
    EXPECT_EQ(entry->at("PRIORITY"), "6");
    for (const char* field :
         {"VTXFLASH_STATION", "VTXFLASH_PORT", "VTXFLASH_SERIAL", "VTXFLASH_WWN",
          "VTXFLASH_TABLE_CRC32", "VTXFLASH_BACKUP", "VTXFLASH_SECONDS", "VTXFLASH_DOWNGRADE"}) {
        EXPECT_TRUE(entry->contains(field)) << field;
    }
    EXPECT_NE(entry->at("MESSAGE").find("bridge " + bridge.Loop()), std::string::npos);

    // Any command that ends a bridge's update does the same: update, outside a station.
    const auto newer = work.Image("0d0000000014");
    const auto update = test::RunProgram(
        {"/bin/sh", "-c", script, VTX_FLASH_BIN, "update", bridge.Loop(), newer, "--yes"}, "",
        work.Environment());
    ASSERT_EQ(update.exitCode, 0) << update.err;
    const auto after = journal.Entries();
    ASSERT_EQ(after.size(), entries.size() + 1) << "one entry for the one bridge";
    EXPECT_EQ(after.back().at("VTXFLASH_NODE"), bridge.Loop());
    EXPECT_EQ(after.back().at("VTXFLASH_STATION"), "");
    EXPECT_EQ(after.back().at("VTXFLASH_VERSION_AFTER"), "0d0000000014");
    EXPECT_EQ(after.back().at("VTXFLASH_RESULT"), "success");
}

// The start question waits on the terminal while the station goes on: a bridge plugged in
// meanwhile is updated at once, and the answer (no) then skips the one asked about, with its row.
TEST(StationPort, ABridgeArrivingWhileTheStartQuestionWaitsIsUpdated) {
    Workspace work;
    const test::LoopNumbers ports(2);
    ASSERT_TRUE(ports.Held());
    const auto image = work.Image("0d0000000011");
    const auto report = work.Path("line.csv");
    const auto typed = work.Path("typed");
    ASSERT_EQ(::mkfifo(typed.c_str(), 0600), 0);
    // Held open for writing first, so the shell's open of it for reading does not wait.
    struct Keyboard {
        int fd;
        ~Keyboard() {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    } keyboard{::open(typed.c_str(), O_RDWR | O_CLOEXEC)};
    ASSERT_GE(keyboard.fd, 0);
    EmulatorProcess before({.loopNumber = ports[0]});
    ASSERT_TRUE(before.Ready());
    std::vector<std::string> environment = work.Environment();
    environment.insert(environment.end(), {"TERM=dumb", "SHELL=/bin/sh"});
    test::SpawnedProgram station(
        {"/bin/sh", "-c",
         "exec /usr/bin/script -qefc \"$0 watch --update $1 --report $2 --ports $4 $5\" /dev/null "
         "< $3",
         VTX_FLASH_BIN, image, report.string(), typed.string(), ports.Node(0), ports.Node(1)},
        environment);
    ASSERT_TRUE(station.WaitForOutput("Update it now?", 60));
    EmulatorProcess arriving({.loopNumber = ports[1]});
    ASSERT_TRUE(arriving.Ready());
    const bool updated = station.WaitForOutput(arriving.Loop() + ": bridges updated 1", 120);
    ASSERT_EQ(::write(keyboard.fd, "n\n", 2), 2);
    const bool skipped =
        station.WaitForOutput(before.Loop() + ": skipped: attached before the station", 60);
    station.Signal(SIGINT);
    const auto result = station.Wait();
    ASSERT_TRUE(updated) << result.out;
    ASSERT_TRUE(skipped) << result.out;
    EXPECT_EQ(work.Vtxflash({"verify", arriving.Loop(), image}).exitCode, 0);
    EXPECT_EQ(work.Vtxflash({"verify", before.Loop(), image}).exitCode, 3) << "never written";
    std::ifstream rows(report);
    const std::string csv((std::istreambuf_iterator<char>(rows)), std::istreambuf_iterator<char>());
    EXPECT_NE(csv.find(",skipped,attached before the station started,"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",success,"), std::string::npos) << csv;
}

// A station at one port, on a terminal, with standard output redirected as a line's wrapper
// does: a bridge already attached at its port is updated once the operator said so (--yes); one
// at another port is named, never sent a command and never written. The terminal keeps a line for
// the bridge's end and the counts; the log and the production record name the bridge and its
// outcome.
TEST(StationPort, AtItsPortWithOutputRedirectedTheOperatorSeesEachEnd) {
    Workspace work;
    const auto image = work.Image("0d0000000007");
    const auto record = work.Path("station.out");
    const auto log = work.Path("station.log");
    const auto report = work.Path("line.csv");
    const auto pidFile = work.Path("station.pid");
    const auto flashOutside = work.Path("outside.bin").string();
    const auto outsideBefore = work.BridgeFlash("0f0000000001", "outside.bin", 3);
    EmulatorProcess inside({.loop = true});
    ASSERT_TRUE(inside.Ready());
    EmulatorProcess outside({.loop = true, .flashPath = flashOutside});
    ASSERT_TRUE(outside.Ready());
    std::vector<std::string> environment = work.Environment();
    environment.insert(environment.end(), {"TERM=xterm", "SHELL=/bin/sh", "NO_COLOR=1"});
    test::SpawnedProgram terminal(
        {"/usr/bin/script", "-qefc",
         "echo $$ > '" + pidFile.string() + "'; exec '" + VTX_FLASH_BIN + "' watch --update '" +
             image + "' --ports '" + inside.Loop() + "' --yes --log '" + log.string() +
             "' --report '" + report.string() + "' > '" + record.string() + "'",
         "/dev/null"},
        environment);
    const auto read = [](const std::filesystem::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    bool ended = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!ended && std::chrono::steady_clock::now() < end) {
        ended = read(record).find(inside.Loop() + ": bridges updated 1") != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    pid_t station = 0;
    std::ifstream(pidFile) >> station;
    ASSERT_GT(station, 0);
    ::kill(station, SIGINT);
    const auto result = terminal.Wait();
    const std::string lines = read(record);
    ASSERT_TRUE(ended) << lines << result.out;
    EXPECT_EQ(result.exitCode, 0) << result.out;

    // The terminal: the end line stays, with the versions, and the counts.
    char updated[96];
    std::snprintf(updated, sizeof updated, "%-16s UPDATED   010000000001 -> 0d0000000007",
                  inside.Loop().c_str());
    EXPECT_NE(result.out.find(updated), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("remove the bridge"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(
                  "bridges updated 1, unchanged 0, failed 0, stopped 0, skipped 0, in progress 0"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(outside.Loop()), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("\x1b[32m"), std::string::npos) << "no colour with NO_COLOR";
    // The record on standard output, without terminal codes.
    EXPECT_NE(lines.find(outside.Loop() + ": outside the station's ports"), std::string::npos)
        << lines;
    EXPECT_EQ(lines.find(outside.Loop() + ": updating"), std::string::npos) << lines;
    EXPECT_EQ(lines.find('\x1b'), std::string::npos) << lines;
    EXPECT_EQ(outside.Status()["packets"], 0) << "a disk outside the ports is not even probed";
    outside.Stop();
    EXPECT_EQ(test::ReadBytes(flashOutside), outsideBefore) << "the other port is never written";
    // The log: the bridge's outcome, versions and image.
    const std::string logged = read(log);
    EXPECT_NE(logged.find(inside.Loop() + ": UPDATED"), std::string::npos) << logged;
    EXPECT_NE(logged.find("010000000001 -> 0d0000000007"), std::string::npos) << logged;
    // The production record: the header once and one row naming the bridge.
    std::istringstream csv(read(report));
    std::vector<std::string> rows;
    for (std::string row; std::getline(csv, row);) {
        rows.push_back(row);
    }
    ASSERT_EQ(rows.size(), 2U) << read(report);
    EXPECT_EQ(rows[0], "start,end,host,port,node,serial,wwn,version_before,version_after,image,"
                       "image_crc32,table_crc32,backup,result,error,duration_s,downgrade");
    EXPECT_TRUE(rows[1].ends_with(",")) << "an upgrade is no downgrade: " << rows[1];
    EXPECT_NE(rows[1].find("," + inside.Loop() + ","), std::string::npos) << rows[1];
    EXPECT_NE(rows[1].find(",010000000001,0d0000000007," + image + ","), std::string::npos)
        << rows[1];
    EXPECT_NE(rows[1].find(",success,"), std::string::npos) << rows[1];
}

} // namespace
} // namespace vtx
