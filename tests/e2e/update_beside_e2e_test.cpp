// vtxflash update beside other programs: the question on a terminal, one update per device
// whichever node or process asks, a link swapped, queries on a slow link, a mixed flash warned
// about, udisks and logind.
#include "base/device_identity.hpp"
#include "base/unique_fd.hpp"
#include "base/whole_disk.hpp"
#include "discovery/udisks.hpp"
#include "emulator_process.hpp"
#include "workspace.hpp"

#include "update/digest.hpp"
#include "update/image.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace vtx {
namespace {

using test::EmulatorProcess;
using test::ProcessResult;
using test::ReadBytes;
using test::Workspace;

TEST(Update, AsksOnATerminalAndANoChangesNothing) {
    Workspace work;
    EmulatorProcess emulator({});
    ASSERT_TRUE(emulator.Ready());
    const auto image = work.Image("0a0a0a0a0a0a");
    // script(1) gives vtxflash a terminal whose input is what we type.
    const std::string command =
        std::string(VTX_FLASH_BIN) + " update " + emulator.Disk() + " " + image;
    const auto declined = test::RunProgram({"/usr/bin/script", "-qec", command, "/dev/null"}, "n\n",
                                           work.Environment());
    EXPECT_EQ(declined.exitCode, 1) << declined.out;
    EXPECT_NE(declined.out.find("Continue? [y/N]"), std::string::npos) << declined.out;
    EXPECT_NE(declined.out.find("cancelled; nothing was changed"), std::string::npos)
        << declined.out;
    EXPECT_EQ(emulator.Status()["flash_erases"], 0);
    EXPECT_FALSE(std::filesystem::exists(work.Path("state/vtxflash/backups")) &&
                 !std::filesystem::is_empty(work.Path("state/vtxflash/backups")))
        << "no backup for an update that never started";
    const auto accepted = test::RunProgram({"/usr/bin/script", "-qec", command, "/dev/null"}, "y\n",
                                           work.Environment());
    EXPECT_EQ(accepted.exitCode, 0) << accepted.out;
    EXPECT_NE(accepted.out.find("Writing   [###"), std::string::npos)
        << "the bar is drawn on a terminal";
    EXPECT_EQ(work.Vtxflash({"version", emulator.Disk()}).out, "0a0a0a0a0a0a\n");
}

TEST(Update, OneUpdatePerDeviceWhateverNodeOrProcessAsks) {
    Workspace work;
    // A slower bridge, so the second run and the version loop land during the first update.
    EmulatorProcess emulator({.loop = true, .delay = 20});
    ASSERT_TRUE(emulator.Ready());
    const auto first = work.Image("0c0000000001");
    const auto second = work.Image("0c0000000002");
    test::SpawnedProgram running({VTX_FLASH_BIN, "update", emulator.Loop(), first, "--yes"},
                                 work.Environment());
    ASSERT_TRUE(running.WaitForOutput("Status: 10%", 120, "Backup of the flash saved"));

    // The same bridge through its loop device, through the file behind it, and through a loop
    // device stacked on its loop device.
    const auto stackedRun =
        test::RunProgram({"/usr/sbin/losetup", "--find", "--show", "--read-only", emulator.Loop()});
    const std::string stacked = stackedRun.out.substr(0, stackedRun.out.find('\n'));
    ASSERT_TRUE(stacked.starts_with("/dev/loop")) << stackedRun.err;
    struct Detach {
        std::string node;
        ~Detach() { (void)test::RunProgram({"/usr/sbin/losetup", "--detach", node}); }
    } detach{stacked};
    for (const auto& node : {emulator.Loop(), emulator.Disk(), stacked}) {
        SCOPED_TRACE(node);
        const auto refused = work.Vtxflash({"update", node, second, "--yes"});
        EXPECT_EQ(refused.exitCode, 1) << refused.err;
        EXPECT_NE(refused.err.find(node + " is busy: process "), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find(" (vtxflash) of user root is changing the bridge"),
                  std::string::npos)
            << refused.err;
        for (const char* command : {"verify", "reset"}) {
            const auto excluded = work.Vtxflash(
                {command, node, std::string(command) == "verify" ? second : "--json"});
            EXPECT_EQ(excluded.exitCode, 1) << command << ": " << excluded.err;
        }
    }
    // Queries interleave exchange by exchange and always get whole answers.
    for (int i = 0; i < 5; ++i) {
        const auto version = work.Vtxflash({"version", emulator.Disk()});
        EXPECT_EQ(version.exitCode, 0) << version.err;
        EXPECT_EQ(version.out.size(), 13U) << version.out;
    }
    const auto done = running.Wait();
    EXPECT_EQ(done.exitCode, 0) << done.err;
    EXPECT_EQ(work.Vtxflash({"verify", emulator.Disk(), first}).exitCode, 0)
        << "the flash holds the image of the update that ran";
    EXPECT_EQ(work.Vtxflash({"version", emulator.Loop()}).out, "0c0000000001\n");
    EXPECT_EQ(emulator.Status()["violations"].size(), 0U) << emulator.Status().dump(2);
    EXPECT_EQ(work.History().size(), 1U) << "the refused runs changed nothing and recorded nothing";
}

// A link that names one bridge and then the other, again and again, while an update of the link
// runs: the bridge written is the one opened, and the one locked and recorded; the other is never
// touched, and the bridge written is busy for another job until the update ends.
TEST(Update, ALinkSwappedBetweenTwoBridgesDuringAnUpdate) {
    Workspace work;
    const std::string flashes[2] = {work.Path("a.bin").string(), work.Path("b.bin").string()};
    EmulatorProcess a({.loop = true, .flashPath = flashes[0], .delay = 20});
    EmulatorProcess b({.loop = true, .flashPath = flashes[1], .delay = 20});
    ASSERT_TRUE(a.Ready() && b.Ready());
    const EmulatorProcess* bridges[2] = {&a, &b};
    const std::vector<uint8_t> before[2] = {ReadBytes(flashes[0]), ReadBytes(flashes[1])};
    const auto link = work.Path("bridge");
    std::filesystem::create_symlink(a.Loop(), link);
    std::atomic<bool> swapping{true};
    std::thread swapper([&] {
        const auto next = work.Path("bridge.next");
        for (int i = 1; swapping.load(); ++i) {
            std::error_code ignored;
            std::filesystem::remove(next, ignored);
            std::filesystem::create_symlink(bridges[i % 2]->Loop(), next, ignored);
            std::filesystem::rename(next, link, ignored); // the link always names one of them
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    const auto image = work.Image("0d0000000001");
    test::SpawnedProgram running({VTX_FLASH_BIN, "update", link.string(), image, "--yes"},
                                 work.Environment());
    const bool started = running.WaitForOutput("Status: 1", 120, "Backup of the flash saved");
    int busy = -1;
    for (int i = 0; i < 2 && started; ++i) {
        const auto other = work.Vtxflash({"verify", bridges[i]->Loop(), image});
        if (other.err.find(bridges[i]->Loop() + " is busy: process ") != std::string::npos) {
            EXPECT_EQ(busy, -1) << "only one bridge is held";
            busy = i;
        }
    }
    const auto done = running.Wait();
    swapping = false;
    swapper.join();
    ASSERT_TRUE(started) << done.err;
    ASSERT_EQ(done.exitCode, 0) << done.err;
    ASSERT_NE(busy, -1) << "the bridge being written is held for its update";
    const int written = busy;
    const int untouched = 1 - busy;
    EXPECT_EQ(work.Vtxflash({"verify", bridges[written]->Loop(), image}).exitCode, 0);
    EXPECT_EQ(ReadBytes(flashes[untouched]), before[untouched]) << "the other bridge is untouched";
    const auto history = work.History();
    ASSERT_EQ(history.size(), 1U) << history.dump(2);
    const auto identity = IdentifyDevice(bridges[written]->Loop());
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(history[0]["device_key"], identity->Text()) << "the record names the bridge written";
    EXPECT_EQ(history[0]["backing_file"], bridges[written]->Disk());
    EXPECT_EQ(history[0]["version_after"], "0d0000000001");
}

// On a slow link (every read 0.3 ms) an update's exchanges follow each other closely; a query
// that waits for the device still gets in between two of them, well within its wait, and never
// says the device is busy.
TEST(Update, QueriesDuringAnUpdateOnASlowLinkGetTheirTurn) {
    Workspace work;
    EmulatorProcess emulator({.loop = true, .latency = 300});
    ASSERT_TRUE(emulator.Ready());
    const auto image = work.Image("0c0000000003");
    test::SpawnedProgram running({VTX_FLASH_BIN, "update", emulator.Loop(), image, "--yes"},
                                 work.Environment());
    ASSERT_TRUE(running.WaitForOutput("Status: ", 120, "Backup of the flash saved"));
    for (int i = 0; i < 5; ++i) {
        for (const char* command : {"version", "identify"}) {
            const auto query = work.Vtxflash({command, emulator.Loop()});
            EXPECT_EQ(query.exitCode, 0) << command << ": " << query.err;
            EXPECT_EQ(query.err.find("busy"), std::string::npos) << query.err;
        }
    }
    running.Signal(SIGINT); // stops after its current sector: the point was made
    (void)running.Wait();
    EXPECT_EQ(emulator.Status()["violations"].size(), 0U) << "no query broke a packet";
}

TEST(Update, AMixedFlashIsWarnedAboutUntilAnUpdateFinishesIt) {
    enum class End { Killed, Interrupted, Failed };
    struct Case {
        const char* what;
        End end;
        std::string faults;
        std::string how;
    };
    const std::vector<Case> cases{
        {"killed", End::Killed, "", "never finished"},
        {"interrupted", End::Interrupted, "", "was interrupted"},
        {"failed", End::Failed, "status opcode=0x25 status=0xE0 count=3 address=0x3000\n",
         "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Workspace work;
        EmulatorProcess emulator({.faults = c.faults, .delay = c.end == End::Failed ? 0U : 20U});
        ASSERT_TRUE(emulator.Ready());
        const auto image = work.Image("0d0000000002");
        if (c.end == End::Failed) {
            const auto failed =
                work.Vtxflash({"update", emulator.Disk(), image, "--yes", "--json"});
            EXPECT_EQ(failed.exitCode, 2) << failed.err;
            const auto json = nlohmann::json::parse(failed.out, nullptr, false);
            ASSERT_TRUE(json.is_object()) << failed.out;
            EXPECT_EQ(json["exit_code"], 2);
            EXPECT_NE(json["flash_state"].get<std::string>().find("0x3000-0x3FFF is erased"),
                      std::string::npos)
                << failed.out;
            // The same as data: three sectors done, the fourth broken, the rest old.
            EXPECT_EQ(json["outcome"], "failed");
            EXPECT_EQ(json["completed"], nlohmann::json({0x0, 0x1000, 0x2000}));
            EXPECT_EQ(json["broken"], nlohmann::json({0x3000}));
            EXPECT_EQ(json["untouched"].size(), 11U);
            EXPECT_EQ(json["version_before"].get<std::string>().size(), 12U);
            EXPECT_EQ(json["version_after"], "");
            EXPECT_FALSE(json["backup"].get<std::string>().empty());
        } else {
            test::SpawnedProgram update({VTX_FLASH_BIN, "update", emulator.Disk(), image, "--yes"},
                                        work.Environment());
            ASSERT_TRUE(update.WaitForOutput("Status: 20%", 120, "Backup of the flash saved"));
            update.Signal(c.end == End::Killed ? SIGKILL : SIGINT);
            (void)update.Wait();
        }
        const auto history = work.History();
        ASSERT_EQ(history.size(), 1U);
        const std::string backup = history[0]["backup"];
        for (const char* command : {"version", "identify"}) {
            const auto warned = work.Vtxflash({command, emulator.Disk()});
            EXPECT_EQ(warned.exitCode, 0) << warned.err;
            EXPECT_NE(warned.err.find(c.how + "; the flash may hold a mix of old and new firmware"),
                      std::string::npos)
                << warned.err;
            EXPECT_NE(warned.err.find(backup), std::string::npos) << "names the backup";
            EXPECT_NE(warned.err.find("vtxflash update " + emulator.Disk() + " " + image),
                      std::string::npos)
                << "names the command that finishes it";
        }
        const auto finish = work.Vtxflash({"update", emulator.Disk(), image, "--yes"});
        EXPECT_EQ(finish.exitCode, 0) << finish.err;
        const auto after = work.Vtxflash({"version", emulator.Disk()});
        EXPECT_EQ(after.out, "0d0000000002\n");
        EXPECT_EQ(after.err.find("mix of old and new"), std::string::npos) << after.err;
    }
}

// A private bus that stands in for the system bus, with python3-dbusmock's logind on it (run with
// Debian's own interpreter); both end with it.
class MockLogind {
  public:
    MockLogind() : bus_({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}) {
        if (!bus_.WaitForOutput("\n", 10)) {
            return;
        }
        const std::string& out = bus_.OutputSoFar();
        address_ = out.substr(0, out.find('\n'));
        mock_ = std::make_unique<test::SpawnedProgram>(
            std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--system", "--template",
                                     "logind"},
            std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + address_});
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            if (Inhibitors().exitCode == 0) {
                ready_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    [[nodiscard]] bool Ready() const { return ready_; }
    [[nodiscard]] std::string Variable() const { return "DBUS_SYSTEM_BUS_ADDRESS=" + address_; }
    // logind's list of inhibitors, as busctl prints it: "a(ssssuu) N ..."
    [[nodiscard]] test::ProcessResult Inhibitors() const {
        return test::RunProgram({"/usr/bin/busctl", "--address=" + address_, "call",
                                 "org.freedesktop.login1", "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", "ListInhibitors"});
    }

  private:
    test::SpawnedProgram bus_;
    std::string address_;
    std::unique_ptr<test::SpawnedProgram> mock_;
    bool ready_ = false;
};

// A udisksd that takes its call and never answers (a polkit that stalls, say): the process asks to
// stop, and the call ends at once, refused as stopped, instead of waiting for its bound. Run in
// this process against python3-dbusmock on a private bus standing in for the system bus.
TEST(Udisks, AStopEndsACallThatWaitsForUdisksd) {
    test::SpawnedProgram bus(
        {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(bus.WaitForOutput("\n", 10));
    const std::string address = bus.OutputSoFar().substr(0, bus.OutputSoFar().find('\n'));
    test::SpawnedProgram mock({"/usr/bin/python3", "-m", "dbusmock", "--system",
                               "org.freedesktop.UDisks2", "/org/freedesktop/UDisks2/Manager",
                               "org.freedesktop.UDisks2.Manager"},
                              {"DBUS_SYSTEM_BUS_ADDRESS=" + address});
    bool stalling = false;
    for (int attempt = 0; attempt < 100 && !stalling; ++attempt) {
        stalling = test::RunProgram({"/usr/bin/busctl", "--address=" + address, "call",
                                     "org.freedesktop.UDisks2", "/org/freedesktop/UDisks2/Manager",
                                     "org.freedesktop.DBus.Mock", "AddMethod", "sssss",
                                     "org.freedesktop.UDisks2.Manager", "ResolveDevice",
                                     "a{sv}a{sv}", "ao", "time.sleep(30); ret = []"})
                       .exitCode == 0;
        if (!stalling) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_TRUE(stalling) << "dbus-daemon and python3-dbusmock are needed";
    std::string node; // any block device: only its name goes to the mock
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/dev", ignored)) {
        struct stat info {};
        if (::stat(entry.path().c_str(), &info) == 0 && S_ISBLK(info.st_mode)) {
            node = entry.path().string();
            break;
        }
    }
    ASSERT_FALSE(node.empty());
    const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::optional<std::string> kept =
        previous != nullptr ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    BusStop stop;
    std::expected<UniqueFd, Error> opened = std::unexpected(Error{});
    std::thread call([&] { opened = OpenThroughUdisks(node, stop.Fd()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the call waits by now
    stop.Stop();
    call.join();
    if (kept) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", kept->c_str(), 1);
    } else {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().message.find("stopped while waiting"), std::string::npos)
        << opened.error().message;
}

// While the flash changes, logind holds a "block" inhibitor for sleep and shutdown that names the
// bridge; it is gone once the update ends. Without logind the update goes on, and says so with -v.
TEST(Update, NoSleepOrShutdownWhileTheFlashChanges) {
    test::Workspace work;
    MockLogind logind;
    ASSERT_TRUE(logind.Ready()) << "dbus-daemon and python3-dbusmock are needed";
    // The write lasts seconds; logind's list is read in milliseconds.
    test::EmulatorProcess emulator({.loop = true});
    ASSERT_TRUE(emulator.Ready());
    const auto image = work.Image("0c0000000005");
    auto environment = work.Environment();
    environment.push_back(logind.Variable());
    test::SpawnedProgram update({VTX_FLASH_BIN, "update", emulator.Loop(), image, "--yes"},
                                environment);
    ASSERT_TRUE(update.WaitForOutput("Status: ", 120, "Backup of the flash saved"));
    const auto held = logind.Inhibitors();
    EXPECT_NE(held.out.find("a(ssssuu) 1 \"sleep:shutdown\" \"vtxflash\""), std::string::npos)
        << held.out << held.err;
    EXPECT_NE(held.out.find(emulator.Loop()), std::string::npos) << "the reason names the bridge";
    EXPECT_NE(held.out.find("\"block\""), std::string::npos) << held.out;
    const auto result = update.Wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // logind sees the descriptor closed: its list empties.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string after;
    while (std::chrono::steady_clock::now() < deadline) {
        after = logind.Inhibitors().out;
        if (after.starts_with("a(ssssuu) 0")) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(after.starts_with("a(ssssuu) 0")) << "released after the update: " << after;

    // No logind at all: the update is not refused, and -v says it runs without the inhibitor.
    auto nowhere = work.Environment();
    nowhere.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + work.Path("no-bus").string());
    test::EmulatorProcess quick({.loop = true});
    ASSERT_TRUE(quick.Ready());
    const auto without = test::RunProgram(
        {VTX_FLASH_BIN, "update", quick.Loop(), image, "--yes", "-v"}, "", nowhere);
    EXPECT_EQ(without.exitCode, 0) << without.err;
    EXPECT_NE(without.err.find("no sleep inhibitor"), std::string::npos) << without.err;
}

} // namespace
} // namespace vtx
