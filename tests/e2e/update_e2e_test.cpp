// vtxflash update, verify, backup and history against vtx-emulator through the kernel.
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

TEST(Update, ThroughTheLoopDeviceChangesTheVersionAndKeepsABackup) {
    Workspace work;
    const auto flash = work.Path("flash.bin").string();
    EmulatorProcess emulator({.loop = true, .flashPath = flash, .version = "010000000001"});
    ASSERT_TRUE(emulator.Ready());
    const auto before = ReadBytes(flash);
    const auto image = work.Image("020304050607");

    EXPECT_EQ(work.Vtxflash({"version", emulator.Loop()}).out, "010000000001\n");
    // Another program has the disk open: the update names it, since its reads could break packets.
    test::SpawnedProgram holder({"/bin/sh", "-c", "exec sleep 60 <\"$0\"", emulator.Loop()});
    bool open = false;
    const UniqueFd loop(::open(emulator.Loop().c_str(), O_RDONLY | O_CLOEXEC));
    for (int i = 0; i < 50 && !open; ++i) {
        open = !OtherOpeners(loop.Get()).empty();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(open);
    const auto update = work.Vtxflash({"update", emulator.Loop(), image, "--yes"});
    holder.Signal(SIGKILL);
    (void)holder.Wait();
    ASSERT_EQ(update.exitCode, 0) << update.err;
    EXPECT_NE(update.err.find(emulator.Loop() + " is open in another program too (pid "),
              std::string::npos)
        << update.err;
    EXPECT_NE(update.err.find(" sleep)"), std::string::npos) << update.err;
    EXPECT_NE(update.err.find("Status: 100%"), std::string::npos)
        << "plain status lines off a terminal, on standard error";
    EXPECT_EQ(update.out.find("Status"), std::string::npos) << "standard output carries results";
    EXPECT_NE(update.out.find("15 sectors written and verified"), std::string::npos) << update.out;
    EXPECT_EQ(work.Vtxflash({"version", emulator.Loop()}).out, "020304050607\n");
    EXPECT_EQ(work.Vtxflash({"verify", emulator.Loop(), image}).exitCode, 0);

    const auto history = work.History();
    ASSERT_EQ(history.size(), 1U);
    EXPECT_EQ(history[0]["result"], "success");
    const auto backup = ReadBytes(history[0]["backup"].get<std::string>());
    ASSERT_EQ(backup.size(), 0xF000U);
    EXPECT_TRUE(std::equal(backup.begin(), backup.end(), before.begin()))
        << "the backup is the old flash";

    const auto status = emulator.Status();
    EXPECT_EQ(status["violations"].size(), 0U) << status.dump(2);
    EXPECT_EQ(status["writes_refused"], 0);
    EXPECT_EQ(status["flash_erases"], 15);
}

TEST(Update, JsonOutputAndASecondRunThatHasNothingToDo) {
    Workspace work;
    EmulatorProcess emulator({});
    ASSERT_TRUE(emulator.Ready());
    const auto image = work.Image("0a0000000001");
    const auto first = work.Vtxflash({"update", emulator.Disk(), image, "--json", "--no-backup"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const auto json = nlohmann::json::parse(first.out);
    EXPECT_EQ(json["result"], "success");
    EXPECT_EQ(json["sectors_written"], 15);
    EXPECT_EQ(json["version"], "0a0000000001");
    EXPECT_EQ(json["outcome"], "success");
    EXPECT_EQ(json["version_before"], "010000000001");
    EXPECT_EQ(json["version_after"], "0a0000000001");
    EXPECT_EQ(json["completed"].size(), 15U);
    EXPECT_EQ(json["completed"][1], 0x1000);
    EXPECT_TRUE(json["broken"].empty());
    EXPECT_TRUE(json["untouched"].empty());
    EXPECT_EQ(json["verified"], true);
    EXPECT_EQ(first.out.find("Status"), std::string::npos) << "no progress with --json";
    const auto second = work.Vtxflash({"update", emulator.Disk(), image, "--json"});
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(nlohmann::json::parse(second.out)["result"], "unchanged");
    EXPECT_EQ(emulator.Status()["flash_erases"], 15) << "the second run erased nothing";
}

TEST(Update, RefusalsLeaveTheFlashAlone) {
    Workspace work;
    EmulatorProcess emulator({});
    ASSERT_TRUE(emulator.Ready());
    const auto large = work.Image("0b0000000001", 0xF000 + 100);
    const auto empty = work.Path("empty.bin").string();
    std::ofstream(empty).close();
    const auto existing = work.Path("existing.bin").string();
    std::ofstream(existing) << "keep me";
    const auto plain = work.Path("plain.img").string();
    std::ofstream(plain).close();
    std::filesystem::resize_file(plain, 16 << 20);
    const auto good = work.Image("0b0000000002");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    const std::vector<Case> cases{
        {"image over the limit",
         {"update", emulator.Disk(), large, "--yes"},
         1,
         "100 bytes over the limit of 61440"},
        {"empty image", {"update", emulator.Disk(), empty, "--yes"}, 1, "is empty"},
        {"directory",
         {"update", emulator.Disk(), work.Path("").string(), "--yes"},
         1,
         "is a directory"},
        {"missing image",
         {"update", emulator.Disk(), work.Path("nope.bin").string(), "--yes"},
         1,
         "No such file"},
        {"backup path exists",
         {"update", emulator.Disk(), good, "--backup", existing, "--yes"},
         1,
         "exists"},
        {"no bridge", {"update", plain, good, "--yes"}, 5, "no bridge answered"},
        {"image missing from the command", {"update", emulator.Disk()}, 4, "IMAGE"},
        {"backup over an existing file", {"backup", emulator.Disk(), existing}, 1, "exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = work.Vtxflash(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    EXPECT_EQ(emulator.Status()["flash_erases"], 0);
    std::ifstream kept(existing);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
    EXPECT_EQ(work.Vtxflash({"verify", emulator.Disk(), good}).exitCode, 3) << "mismatch";
    EXPECT_EQ(
        work.Vtxflash({"update", emulator.Disk(), large, "--truncate", "--yes", "--no-backup"})
            .exitCode,
        0);
}

TEST(Update, ARegionLargerThanTheBridgesFlashIsRefusedBeforeAnyErase) {
    Workspace work;
    EmulatorProcess emulator({.flashSize = 0x10000});
    ASSERT_TRUE(emulator.Ready());
    const auto image = work.Image("0c0000000002", 0x1F000);
    const auto large = work.Vtxflash({"update", emulator.Disk(), image, "--large", "--yes"});
    EXPECT_EQ(large.exitCode, 1) << large.err;
    EXPECT_NE(large.err.find("0x0-0x1EFFF (126976 bytes) does not fit the bridge's flash of 65536 "
                             "bytes, as its capabilities answer reads (bytes 18-19 in KiB"),
              std::string::npos)
        << large.err;
    EXPECT_NE(large.err.find("nothing was changed; if the bridge's flash is larger, give its size "
                             "with --flash-size BYTES, or update without --large"),
              std::string::npos)
        << large.err;
    const auto exact = work.Vtxflash(
        {"update", emulator.Disk(), image, "--large", "--exact", "--yes", "--no-backup"});
    EXPECT_EQ(exact.exitCode, 1) << exact.err;
    EXPECT_EQ(emulator.Status()["flash_erases"], 0);
    EXPECT_EQ(work.Vtxflash({"version", emulator.Disk()}).out, "010000000001\n");

    const auto normal = work.Vtxflash(
        {"update", emulator.Disk(), work.Image("0c0000000002"), "--yes", "--no-backup"});
    EXPECT_EQ(normal.exitCode, 0) << normal.err << "the normal region fits 64 KiB";
    EXPECT_EQ(emulator.Status()["violations"].size(), 0U);
}

// A bridge whose capabilities answer has another layout reads as a flash of 32 KiB: the refusal
// says where that size comes from and how to state the real one; a size stated is believed, and
// one stated too small refuses as it says.
TEST(Update, AFlashSizeReadFromTheCapabilitiesCanBeStatedInstead) {
    Workspace work;
    EmulatorProcess emulator({.capabilities = "other"});
    ASSERT_TRUE(emulator.Ready());
    const auto image = work.Image("0c0000000004", 0x1F000);
    const auto read = work.Vtxflash({"update", emulator.Disk(), image, "--large", "--yes"});
    EXPECT_EQ(read.exitCode, 1) << read.err;
    EXPECT_NE(read.err.find("does not fit the bridge's flash of 32768 bytes, as its capabilities "
                            "answer reads"),
              std::string::npos)
        << read.err;
    EXPECT_NE(read.err.find("--flash-size BYTES"), std::string::npos) << read.err;
    const auto small = work.Vtxflash(
        {"update", emulator.Disk(), image, "--large", "--flash-size", "65536", "--yes"});
    EXPECT_EQ(small.exitCode, 1) << small.err;
    EXPECT_NE(small.err.find("does not fit a flash of 65536 bytes, the size stated for it; nothing "
                             "was changed; update without --large"),
              std::string::npos)
        << small.err;
    EXPECT_EQ(emulator.Status()["flash_erases"], 0);
    const auto stated = work.Vtxflash(
        {"update", emulator.Disk(), image, "--large", "--flash-size", "0x20000", "--yes"});
    EXPECT_EQ(stated.exitCode, 0) << stated.err;
    EXPECT_EQ(work.Vtxflash({"verify", emulator.Disk(), image, "--large"}).exitCode, 0);
}

TEST(Update, ATableLostWithoutReadBackFailsAndTheNextRunWritesTheSavedOneBack) {
    for (const char* writer : {"--no-verify", "--exact"}) {
        SCOPED_TRACE(writer);
        Workspace work;
        const auto old = work.BridgeFlash("010000000001", "flash.bin");
        EmulatorProcess emulator({.flashPath = work.Path("flash.bin").string(),
                                  .faults = "status opcode=0x25 status=0x20 address=0x0"});
        ASSERT_TRUE(emulator.Ready());
        const auto image = work.Image("020000000002");
        const auto first = work.Vtxflash({"update", emulator.Disk(), image, "--yes", writer});
        EXPECT_EQ(first.exitCode, 2) << first.out << first.err;
        EXPECT_NE(first.err.find("the configuration table at 0x0-0x7F did not read back as "
                                 "written"),
                  std::string::npos)
            << first.err;
        EXPECT_NE(ReadBytes(work.Path("flash.bin"))[0], old[0]) << "the write of 0x0 was lost";

        const auto second = work.Vtxflash({"update", emulator.Disk(), image, "--yes", writer});
        EXPECT_EQ(second.exitCode, 0) << second.err;
        EXPECT_NE(second.err.find("the saved table from"), std::string::npos) << second.err;
        const auto flash = ReadBytes(work.Path("flash.bin"));
        EXPECT_TRUE(std::equal(old.begin(), old.begin() + 128, flash.begin()))
            << "the bridge's own table is back";
        EXPECT_EQ(work.Vtxflash({"version", emulator.Disk()}).out, "020000000002\n");
    }
}

// Without read-back a lost write is not seen. Such a run has an outcome of its own, in --json and
// the history; a later version read warns of it; what it wrote is never said to hold the image;
// and its record still knows its bridge, so the restore finds the backup. Once with the update
// ending, once with a refused erase after the lost write.
TEST(Update, AWriteNotReadBackIsNeverCalledHeld) {
    struct Case {
        const char* writer;
        const char* faults;
        int exitCode;
        const char* result;
    };
    const char* lost = "status opcode=0x25 status=0x20 address=0x1000\n";
    for (const Case& c :
         {Case{"--no-verify", "", 0, "unverified"}, Case{"--exact", "", 0, "unverified"},
          Case{"--no-verify", "status opcode=0x23 status=0xE0 count=3 address=0x5000", 2, "failed"},
          Case{"--exact", "status opcode=0x23 status=0xE0 count=3 address=0x5000", 2, "failed"}}) {
        SCOPED_TRACE(std::string(c.writer) + " " + c.faults);
        Workspace work;
        const auto old = work.BridgeFlash("010000000001", "flash.bin");
        EmulatorProcess emulator(
            {.flashPath = work.Path("flash.bin").string(), .faults = lost + std::string(c.faults)});
        ASSERT_TRUE(emulator.Ready());
        const auto image = work.Image("020000000002");
        const auto run =
            work.Vtxflash({"update", emulator.Disk(), image, "--yes", "--json", c.writer});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        const auto json = nlohmann::json::parse(run.out, nullptr, false);
        ASSERT_TRUE(json.is_object()) << run.out;
        EXPECT_EQ(json["outcome"], c.result) << run.out;
        EXPECT_EQ(run.err.find("hold the new image"), std::string::npos)
            << "nothing not read back is said to hold it: " << run.err;
        if (c.exitCode != 0) {
            EXPECT_NE(run.err.find("0x0-0x4FFF were written, not read back"), std::string::npos)
                << run.err;
        }
        const auto history = work.History();
        ASSERT_EQ(history.size(), 1U);
        EXPECT_EQ(history[0]["result"], c.result);
        const auto version = work.Vtxflash({"version", emulator.Disk(), "--json"});
        const auto said = nlohmann::json::parse(version.out, nullptr, false);
        ASSERT_TRUE(said.is_object()) << version.out << version.err;
        EXPECT_EQ(said["unfinished"], true) << "the record still fits its bridge: " << version.out;
        if (c.exitCode == 0) {
            EXPECT_NE(version.err.find("was written without being read back"), std::string::npos)
                << version.err;
        }
        const auto restored = work.Vtxflash({"restore", emulator.Disk(), "--yes"});
        EXPECT_EQ(restored.exitCode, 0) << restored.err;
        const auto flash = ReadBytes(work.Path("flash.bin"));
        EXPECT_TRUE(std::equal(old.begin(), old.begin() + 0xF000, flash.begin()))
            << "the backup from before is back";
    }
}

TEST(Update, PowerCutLeavesAStateThatTheNextRunRepairs) {
    Workspace work;
    const auto flash = work.Path("flash.bin").string();
    const auto image = work.Image("0c0000000001");
    {
        // Identify, 480 reads with an Identify before each sector of them, then a cut in the
        // fifth sector (each sector an erase, 32 writes, an Identify and 32 reads).
        EmulatorProcess emulator(
            {.flashPath = flash,
             .faults = "powercut after=" + std::to_string(1 + 480 + 15 + 4 * 66 + 20)});
        ASSERT_TRUE(emulator.Ready());
        // Without power the bridge never answers: a short answer wait ends the run sooner.
        const auto cut =
            work.Vtxflash({"update", emulator.Disk(), image, "--yes", "--answer-wait", "250"});
        EXPECT_EQ(cut.exitCode, 2) << cut.err;
        EXPECT_NE(cut.err.find("the update FAILED"), std::string::npos) << cut.err;
        EXPECT_NE(cut.err.find("0x0-0x3FFF hold the new image"), std::string::npos) << cut.err;
        EXPECT_NE(cut.err.find("0x4000-0x4FFF is erased or partly written"), std::string::npos)
            << cut.err;
        EXPECT_NE(cut.err.find("vtxflash restore " + emulator.Disk() + " "), std::string::npos)
            << "restore advice";
        EXPECT_EQ(work.History()[0]["result"], "failed");
    }
    EmulatorProcess restarted({.flashPath = flash});
    ASSERT_TRUE(restarted.Ready());
    const auto again = work.Vtxflash({"update", restarted.Disk(), image, "--yes", "--json"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(nlohmann::json::parse(again.out)["sectors_written"], 11)
        << "the four finished sectors are skipped";
    EXPECT_EQ(work.Vtxflash({"verify", restarted.Disk(), image}).exitCode, 0);
}

// Ctrl-C, a kill, and a terminal that closes under the update: one test per signal, so that
// they run side by side.
class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, EndsTheUpdateAfterAWholeSector) {
    const int signal = GetParam();
    Workspace work;
    EmulatorProcess emulator({.delay = 30}); // a slower bridge, so the signal lands mid-update
    ASSERT_TRUE(emulator.Ready());
    const auto image = work.Image("0d0000000001");
    test::SpawnedProgram update({VTX_FLASH_BIN, "update", emulator.Disk(), image, "--yes"},
                                work.Environment());
    ASSERT_TRUE(update.WaitForOutput("Status: 30%", 120, "Backup of the flash saved"))
        << "the signal lands while the flash is being written";
    update.Signal(signal);
    const auto result = update.Wait();
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_NE(result.err.find("stopping after the current sector"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("update stopped on request"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("erased or partly written"), std::string::npos)
        << "no sector is left half done";
    EXPECT_EQ(work.History()[0]["result"], "interrupted");
    EXPECT_EQ(work.Vtxflash({"verify", emulator.Disk(), image}).exitCode, 3);
    EXPECT_EQ(work.Vtxflash({"update", emulator.Disk(), image, "--yes", "--no-backup"}).exitCode,
              0);
    EXPECT_EQ(emulator.Status()["violations"].size(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Update, StopSignal,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2,
                                           SIGALRM),
                         [](const ::testing::TestParamInfo<int>& row) {
                             return std::string(sigabbrev_np(row.param));
                         });

TEST(Update, ThePlainWriterSaysItCannotStopAndGoesOnToTheEnd) {
    Workspace work;
    EmulatorProcess emulator({.delay = 30});
    ASSERT_TRUE(emulator.Ready());
    const auto image = work.Image("0d0000000002");
    test::SpawnedProgram update(
        {VTX_FLASH_BIN, "update", emulator.Disk(), image, "--yes", "--exact"}, work.Environment());
    // Its progress moves a sector at a time: 6%, 13%, ...
    ASSERT_TRUE(update.WaitForOutput("Status: 1", 120, "Backup of the flash saved"));
    update.Signal(SIGINT);
    const auto result = update.Wait();
    EXPECT_NE(result.err.find("the plain writer cannot stop between sectors; it goes on to the "
                              "end"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.exitCode, 0) << "it did what it said: " << result.err;
    EXPECT_EQ(work.Vtxflash({"verify", emulator.Disk(), image}).exitCode, 0);
}

TEST(Update, ATakenDefaultBackupNameStepsToTheNextOne) {
    // Two updates in one second: the names of the next seconds are already taken here.
    Workspace work;
    EmulatorProcess emulator({});
    ASSERT_TRUE(emulator.Ready());
    const auto backups = work.Path("state/vtxflash/backups");
    std::filesystem::create_directories(backups);
    // A default name says which bridge: its version and its table's CRC.
    const auto flash = work.Path("flash-now.bin").string();
    ASSERT_EQ(work.Vtxflash({"backup", emulator.Disk(), flash}).exitCode, 0);
    const auto table = ReadBytes(flash);
    const std::string bridge =
        "-v010000000001-table" + Crc32Text(std::span(table).first(128)).substr(0, 4);
    const auto now = std::chrono::system_clock::now();
    for (int second = 0; second < 20; ++second) {
        const auto at = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(second));
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", std::gmtime(&at));
        std::ofstream(backups / ("disk-" + std::string(stamp) + bridge + ".bin")) << "taken";
    }
    const auto update =
        work.Vtxflash({"update", emulator.Disk(), work.Image("0d0000000003"), "--yes"});
    ASSERT_EQ(update.exitCode, 0) << update.err;
    const std::string backup = work.History()[0]["backup"];
    EXPECT_TRUE(backup.ends_with(bridge + "-2.bin")) << backup;
    EXPECT_EQ(ReadBytes(backup).size(), 0xF000U);
}

TEST(Update, WarnsAboutAnEarlierUpdateThatNeverFinished) {
    Workspace work;
    EmulatorProcess emulator({});
    ASSERT_TRUE(emulator.Ready());
    std::filesystem::create_directories(work.Path("state/vtxflash"));
    std::ofstream(work.Path("state/vtxflash/history.json"))
        << nlohmann::json::array({{{"id", "x"},
                                   {"device", emulator.Disk()},
                                   {"image", "/old.bin"},
                                   {"backup", "/backups/before.bin"},
                                   {"started", "2026-01-01T00:00:00Z"},
                                   {"ended", ""},
                                   {"result", ""}}})
               .dump();
    const auto result = work.Vtxflash(
        {"update", emulator.Disk(), work.Image("0e0000000001"), "--yes", "--no-backup"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("never finished"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("/backups/before.bin"), std::string::npos) << result.err;
    const auto history = work.History();
    ASSERT_EQ(history.size(), 2U) << "the older history was imported";
    EXPECT_EQ(history[0]["result"], "success") << "newest first";
    EXPECT_EQ(history[1]["result"], "unfinished");
}

TEST(Update, ExactModeRunsThePlainWriterAndLogsItsLines) {
    Workspace work;
    EmulatorProcess emulator({});
    ASSERT_TRUE(emulator.Ready());
    const auto image = work.Image("0f0000000001", 8192);
    const auto log = work.Path("update.log").string();
    const auto result = work.Vtxflash(
        {"update", emulator.Disk(), image, "--exact", "--yes", "--no-backup", "--log", log});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::ifstream in(log);
    const std::string lines{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(lines.find("8192 bytes will be written to VTX7740 totally.\n"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("WrittenLen:4096,TotalWriteLen:8192Erase 4KB of ROM address = 0x1000\n"),
              std::string::npos);
    EXPECT_NE(lines.find("All firmware file are written to VTX7740.\n"), std::string::npos);
    EXPECT_EQ(work.Vtxflash({"version", emulator.Disk()}).out, "0f0000000001\n");
}

TEST(Backup, SavesTheRegion) {
    Workspace work;
    const auto flash = work.Path("flash.bin").string();
    EmulatorProcess emulator({.flashPath = flash});
    ASSERT_TRUE(emulator.Ready());
    const auto file = work.Path("backup.bin").string();
    const auto result = work.Vtxflash({"backup", emulator.Disk(), file, "--large"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto saved = ReadBytes(file);
    const auto whole = ReadBytes(flash);
    ASSERT_EQ(saved.size(), 0x1F000U);
    EXPECT_TRUE(std::equal(saved.begin(), saved.end(), whole.begin()));
}

} // namespace
} // namespace vtx

namespace vtx {
namespace {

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

} // namespace
} // namespace vtx

namespace vtx {
namespace {

using test::EmulatorProcess;

std::string Text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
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

// A shift's summary: the updates since a time, counted by result and by image, in text and JSON.
TEST(History, SummaryCountsAShiftByResultAndImage) {
    Workspace work;
    EmulatorProcess emulator({});
    ASSERT_TRUE(emulator.Ready());
    const auto first = work.Image("0d0000000051");
    const auto second = work.Image("0d0000000052");
    for (const auto& image : {first, first, second}) {
        ASSERT_EQ(work.Vtxflash({"update", emulator.Disk(), image, "--yes"}).exitCode, 0);
    }
    const auto text = work.Vtxflash({"history", "summary", "--since", "2000-01-01"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("Since 2000-01-01: 3 updates"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("by result: success 2, unchanged 1"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(first + " (crc32 "), std::string::npos) << text.out;
    const auto json =
        nlohmann::json::parse(work.Vtxflash({"history", "summary", "--json"}).out, nullptr, false);
    ASSERT_TRUE(json.is_object());
    EXPECT_EQ(json["updates"], 3);
    EXPECT_EQ(json["by_result"]["success"], 2);
    ASSERT_EQ(json["by_image"].size(), 2U);
    EXPECT_EQ(json["by_image"][0]["image"], second) << "newest first";
    EXPECT_EQ(json["by_image"][1]["updates"], 2);
    const auto later = work.Vtxflash({"history", "summary", "--since", "2099-01-01"});
    EXPECT_EQ(later.out, "Since 2099-01-01: 0 updates\n");

    // The listing is written a record at a time: the same whole array, for none, some or all.
    struct Case {
        std::vector<std::string> args;
        size_t records;
    };
    for (const auto& c : {Case{{"--limit", "0"}, 3}, Case{{"--limit", "2"}, 2},
                          Case{{"--since", "2099-01-01"}, 0}}) {
        std::vector<std::string> args{"history", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto listed = work.Vtxflash(args);
        ASSERT_EQ(listed.exitCode, 0) << listed.err;
        const auto array = nlohmann::json::parse(listed.out, nullptr, false);
        ASSERT_TRUE(array.is_array()) << listed.out;
        EXPECT_EQ(array.size(), c.records) << listed.out;
        EXPECT_TRUE(listed.out.ends_with("]\n")) << listed.out;
    }
    EXPECT_EQ(work.Vtxflash({"history", "--since", "2099-01-01"}).out, "No updates recorded.\n");
    const auto two = work.Vtxflash({"history", "--limit", "2"});
    EXPECT_NE(two.err.find("the newest 2 records are shown"), std::string::npos) << two.err;
}

// history prune forgets the closed records started before the cut after its question (or
// --yes), and says how many; without an answer it changes nothing.
TEST(History, PruneForgetsClosedRecordsBeforeTheCut) {
    Workspace work;
    EmulatorProcess emulator({});
    ASSERT_TRUE(emulator.Ready());
    ASSERT_EQ(
        work.Vtxflash({"update", emulator.Disk(), work.Image("0d0000000041"), "--yes"}).exitCode,
        0);
    ASSERT_EQ(work.History().size(), 1U);
    const auto unasked = work.Vtxflash({"history", "prune", "--before", "2099-01-01"});
    EXPECT_EQ(unasked.exitCode, 4) << "no terminal to answer: " << unasked.err;
    EXPECT_EQ(work.History().size(), 1U);
    const auto none = work.Vtxflash({"history", "prune", "--before", "2000-01-01", "--yes"});
    EXPECT_EQ(none.exitCode, 0) << none.err;
    EXPECT_EQ(none.out, "Forgot 0 records started before 2000-01-01.\n");
    const auto pruned = work.Vtxflash({"history", "prune", "--before", "2099-01-01", "--yes"});
    EXPECT_EQ(pruned.exitCode, 0) << pruned.err;
    EXPECT_EQ(pruned.out, "Forgot 1 record started before 2099-01-01.\n");
    EXPECT_TRUE(work.History().empty());
}

// Forgetting takes several ids, or a filter, after one question; a filter that matches nothing
// forgets nothing, and without an answer nothing is forgotten.
TEST(History, ForgetTakesSeveralIdsOrAFilterAfterOneQuestion) {
    Workspace work;
    EmulatorProcess emulator({.faults = "status opcode=0x25 status=0xE0 count=9 address=0x3000\n"});
    ASSERT_TRUE(emulator.Ready());
    const auto image = work.Image("0d0000000009");
    for (int run = 0; run < 3; ++run) {
        ASSERT_EQ(work.Vtxflash({"update", emulator.Disk(), image, "--yes"}).exitCode, 2);
    }
    const auto open = [&] {
        const auto listed = work.Vtxflash({"history", "--result", "open", "--json"});
        EXPECT_EQ(listed.exitCode, 0) << listed.err;
        return nlohmann::json::parse(listed.out, nullptr, false);
    };
    const auto records = open();
    ASSERT_EQ(records.size(), 3U) << records.dump();

    EXPECT_EQ(work.Vtxflash({"history", "forget"}).exitCode, 4) << "nothing named";
    const auto unasked = work.Vtxflash({"history", "forget", "--result", "open"});
    EXPECT_EQ(unasked.exitCode, 4) << unasked.err;
    EXPECT_NE(unasked.err.find("3 records"), std::string::npos) << unasked.err;
    const auto none =
        work.Vtxflash({"history", "forget", "--result", "open", "--before", "2000-01-01", "--yes"});
    EXPECT_EQ(none.exitCode, 0) << none.err;
    EXPECT_EQ(open().size(), 3U) << "nothing matched, nothing was forgotten";

    const std::string first = records[0]["id"];
    const std::string second = records[1]["id"];
    const auto two = work.Vtxflash({"history", "forget", first, second, first, "--yes", "--json"});
    ASSERT_EQ(two.exitCode, 0) << two.err;
    EXPECT_EQ(nlohmann::json::parse(two.out, nullptr, false).size(), 2U) << two.out;
    ASSERT_EQ(open().size(), 1U);
    EXPECT_EQ(work.Vtxflash({"history", "forget", "--result", "open", "--yes"}).exitCode, 0);
    EXPECT_TRUE(open().empty());
}

// A name that holds terminal codes (an image's file name, kept in the record) reaches the
// terminal written out, from the update, the history and the warnings alike.
TEST(Update, NamesWithTerminalCodesArePrintedEscaped) {
    Workspace work;
    EmulatorProcess emulator({.faults = "status opcode=0x25 status=0xE0 count=3 address=0x3000\n"});
    ASSERT_TRUE(emulator.Ready());
    const auto made = work.Image("0d0000000012");
    const auto image = work.Path("img\x1b]0;pwned\x07\x1b[2J\nforged line.bin").string();
    std::filesystem::copy_file(made, image);
    const auto cut = work.Vtxflash({"update", emulator.Disk(), image, "--yes"});
    ASSERT_EQ(cut.exitCode, 2) << cut.err;
    EXPECT_EQ((cut.out + cut.err).find('\x1b'), std::string::npos) << cut.out << cut.err;
    for (const auto& result :
         {work.Vtxflash({"history"}), work.Vtxflash({"version", emulator.Disk()})}) {
        const std::string all = result.out + result.err;
        EXPECT_EQ(all.find('\x1b'), std::string::npos) << all;
        EXPECT_EQ(all.find('\x07'), std::string::npos) << all;
        EXPECT_NE(all.find("img\\x1B]0;pwned\\x07"), std::string::npos) << all;
        EXPECT_EQ(all.find("\nforged line"), std::string::npos)
            << "a name never begins a line of its own: " << all;
    }
    const auto json = work.Vtxflash({"history", "--json"});
    EXPECT_NE(json.out.find("\\u001b"), std::string::npos) << "JSON escapes it its own way";
}

// An administrator's list of the images this machine may write: update and the station refuse
// any other before anything is written, naming its SHA-256; a blocked one likewise; a restore
// writes a backup, no image, and is never refused.
TEST(Update, OnlyTheImagesTheConfigurationAllowsAreWritten) {
    Workspace work;
    EmulatorProcess emulator({});
    ASSERT_TRUE(emulator.Ready());
    const auto image = work.Image("0d0000000021");
    const auto pinned = work.Image("0d0000000022");
    const std::string digest = Sha256Text(ReadBytes(image));
    const auto configure = [&work](const std::string& name, const std::string& text) {
        const auto path = work.Path(name).string();
        std::ofstream(path) << text;
        std::filesystem::permissions(
            path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                      std::filesystem::perms::group_read | std::filesystem::perms::others_read);
        return path;
    };
    const auto allowing = configure(
        "allowing.conf", "[update]\nallowed-images = " + Sha256Text(ReadBytes(pinned)) + "\n");
    const auto blocking = configure("blocking.conf", "[update]\nblocked-images = " + digest + "\n");
    const std::string before = work.Vtxflash({"version", emulator.Disk()}).out;
    for (const auto& [config, says] : {std::pair{allowing, "is not one this machine may write"},
                                       {blocking, "is blocked on this machine"}}) {
        SCOPED_TRACE(config);
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"--config", config, "update", emulator.Disk(), image,
                                       "--yes"},
              {"--config", config, "watch", "--update", image}}) {
            SCOPED_TRACE(command[2]);
            const auto refused = work.Vtxflash(command);
            EXPECT_EQ(refused.exitCode, 1) << refused.err;
            EXPECT_NE(refused.err.find("(SHA-256 " + digest + ") " + says), std::string::npos)
                << refused.err;
            EXPECT_NE(refused.err.find("nothing was changed"), std::string::npos) << refused.err;
        }
    }
    EXPECT_EQ(emulator.Status()["flash_erases"], 0) << "nothing was written";
    EXPECT_EQ(work.Vtxflash({"version", emulator.Disk()}).out, before);

    const auto backup = work.Path("before.bin").string();
    const auto allowed = work.Vtxflash(
        {"--config", allowing, "update", emulator.Disk(), pinned, "--yes", "--backup", backup});
    ASSERT_EQ(allowed.exitCode, 0) << allowed.err;
    const auto restored =
        work.Vtxflash({"--config", allowing, "restore", emulator.Disk(), backup, "--yes"});
    EXPECT_EQ(restored.exitCode, 0) << "a backup is no image: " << restored.err;
    EXPECT_EQ(work.Vtxflash({"version", emulator.Disk()}).out, before);
}

// An image older than the firmware it replaces is written as asked, and the run says it was a
// downgrade, in text and in JSON; an upgrade says nothing of the kind.
TEST(Update, ADowngradeIsSaid) {
    Workspace work;
    EmulatorProcess emulator({}); // runs 010000000001
    ASSERT_TRUE(emulator.Ready());
    const auto older =
        work.Vtxflash({"update", emulator.Disk(), work.Image("00ff00000001"), "--yes", "--json"});
    ASSERT_EQ(older.exitCode, 0) << older.err;
    EXPECT_NE(older.err.find("a downgrade: " + emulator.Disk() +
                             " now runs 00ff00000001, older than 010000000001"),
              std::string::npos)
        << older.err;
    const auto json = nlohmann::json::parse(older.out, nullptr, false);
    ASSERT_TRUE(json.is_object()) << older.out;
    bool said = false;
    for (const auto& notice : json["notices"]) {
        said = said || (notice["kind"] == "downgrade" && notice["was"] == "010000000001" &&
                        notice["now"] == "00ff00000001");
    }
    EXPECT_TRUE(said) << older.out;
    const auto newer =
        work.Vtxflash({"update", emulator.Disk(), work.Image("020000000001"), "--yes"});
    ASSERT_EQ(newer.exitCode, 0) << newer.err;
    EXPECT_EQ(newer.err.find("downgrade"), std::string::npos) << newer.err;
    // The records say it too: the newest first.
    const auto history = work.History();
    ASSERT_EQ(history.size(), 2U);
    EXPECT_EQ(history[0]["downgrade"], false);
    EXPECT_EQ(history[1]["downgrade"], true);
}

// Stops an update of the disk with Ctrl-C once a fifth of it is written.
void CutWithCtrlC(const Workspace& work, const std::string& disk, const std::string& image) {
    test::SpawnedProgram update({VTX_FLASH_BIN, "update", disk, image, "--yes"},
                                work.Environment());
    ASSERT_TRUE(update.WaitForOutput("Status: 20%", 120, "Backup of the flash saved"));
    update.Signal(SIGINT);
    ASSERT_EQ(update.Wait().exitCode, 2);
}

// Ctrl-C, then the same update finished: the chain went from the version before the first of
// the two, and restore without a backup named puts back the flash from before the first.
TEST(Update, AFinishedChainKeepsTheVersionAndTheFlashFromBeforeItsFirstUpdate) {
    Workspace work;
    EmulatorProcess emulator({.delay = 20});
    ASSERT_TRUE(emulator.Ready());
    const auto before = work.Path("before.bin").string();
    ASSERT_EQ(work.Vtxflash({"backup", emulator.Disk(), before}).exitCode, 0);
    const std::string versionBefore = work.Vtxflash({"version", emulator.Disk()}).out;
    ASSERT_EQ(versionBefore.size(), 13U) << versionBefore;
    const std::string from = versionBefore.substr(0, 12);
    const auto image = work.Image("0d0000000003");
    CutWithCtrlC(work, emulator.Disk(), image);
    // The emulator's registers follow its flash: the cut one shows a half-written version.
    EXPECT_NE(work.Vtxflash({"version", emulator.Disk()}).out, versionBefore);

    const auto finish = work.Vtxflash({"update", emulator.Disk(), image, "--yes"});
    ASSERT_EQ(finish.exitCode, 0) << finish.err;
    EXPECT_NE(finish.out.find("from version " + from + " to 0d0000000003"), std::string::npos)
        << finish.out;
    const auto history = work.History();
    ASSERT_EQ(history.size(), 2U);
    EXPECT_EQ(history[0]["chain_version_before"], from);
    EXPECT_NE(history[0]["version_before"], from) << "what was read before the second run";
    const auto listed = work.Vtxflash({"history"});
    EXPECT_NE(listed.out.find("version " + from + " -> 0d0000000003"), std::string::npos)
        << listed.out;

    const auto restored = work.Vtxflash({"restore", emulator.Disk(), "--yes"});
    ASSERT_EQ(restored.exitCode, 0) << restored.err;
    const auto after = work.Path("after.bin").string();
    ASSERT_EQ(work.Vtxflash({"backup", emulator.Disk(), after}).exitCode, 0);
    EXPECT_EQ(ReadBytes(after), ReadBytes(before)) << "the flash from before the first update";
    EXPECT_EQ(work.Vtxflash({"version", emulator.Disk()}).out, versionBefore);
}

// A cut update whose image file was replaced since: the warning names both CRC-32s, and the
// update that finishes it says so before it writes anything.
TEST(Update, AnImageReplacedSinceACutUpdateIsSaidBeforeItIsWritten) {
    Workspace work;
    EmulatorProcess emulator({.delay = 20});
    ASSERT_TRUE(emulator.Ready());
    const auto image = work.Path("line-build.bin").string();
    std::filesystem::copy_file(work.Image("0d0000000004"), image);
    const std::string cutCrc = Crc32Text(ReadBytes(image));
    CutWithCtrlC(work, emulator.Disk(), image);
    // The line puts a newer build at the same path.
    std::filesystem::copy_file(work.Image("0d0000000005"), image,
                               std::filesystem::copy_options::overwrite_existing);
    const std::string nowCrc = Crc32Text(ReadBytes(image));
    ASSERT_NE(cutCrc, nowCrc);

    const auto warned = work.Vtxflash({"version", emulator.Disk()});
    EXPECT_NE(warned.err.find("the file changed since that update: it was written with CRC-32 " +
                              cutCrc + ", the file now has CRC-32 " + nowCrc),
              std::string::npos)
        << warned.err;

    const auto finish = work.Vtxflash({"update", emulator.Disk(), image, "--yes"});
    ASSERT_EQ(finish.exitCode, 0) << finish.err;
    const auto said = finish.err.find("changed since the unfinished update of " + emulator.Disk());
    ASSERT_NE(said, std::string::npos) << finish.err;
    EXPECT_NE(finish.err.find("that update wrote CRC-32 " + cutCrc + ", the file now has CRC-32 " +
                              nowCrc),
              std::string::npos)
        << finish.err;
    const auto written = finish.err.find("Backup of the flash saved");
    ASSERT_NE(written, std::string::npos) << finish.err;
    EXPECT_LT(said, written) << "said before anything is written";
    EXPECT_EQ(work.Vtxflash({"version", emulator.Disk()}).out, "0d0000000005\n");
}

// A log or a trace that names a file the command reads is refused before anything is opened for
// writing: a log through the image once wrote its lines into the flash, with exit 0.
TEST(Update, ALogOrTraceThatIsTheImageIsRefusedAndNothingIsWritten) {
    Workspace work;
    EmulatorProcess emulator({});
    ASSERT_TRUE(emulator.Ready());
    const auto image = work.Image("0d0000000013");
    const auto imageBytes = ReadBytes(image);
    const auto link = work.Path("log-link").string();
    std::filesystem::create_symlink(image, link);
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"--log the image", {"--log", image, "update", emulator.Disk(), image, "--yes"}},
        {"--log a link to it", {"--log", link, "update", emulator.Disk(), image, "--yes"}},
        {"--log the image of verify", {"--log", image, "verify", emulator.Disk(), image}},
        {"--trace the image", {"--trace", image, "update", emulator.Disk(), image, "--yes"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = work.Vtxflash(c.args);
        EXPECT_EQ(result.exitCode, 4) << result.err;
        EXPECT_NE(result.err.find("which this command reads"), std::string::npos) << result.err;
        EXPECT_EQ(ReadBytes(image), imageBytes) << "the image is as it was";
    }
    EXPECT_EQ(emulator.Status()["flash_erases"], 0);
    EXPECT_EQ(work.Vtxflash({"version", emulator.Disk()}).out, "010000000001\n");
}

// A flash whose configuration table was lost does not hold the image, whatever else matches.
TEST(Verify, AnErasedTableIsNoMatch) {
    Workspace work;
    auto flash = work.BridgeFlash("0d0000000014", "flash.bin");
    std::fill(flash.begin(), flash.begin() + 128, 0xFF);
    std::ofstream(work.Path("flash.bin"), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(flash.data()),
               static_cast<std::streamsize>(flash.size()));
    EmulatorProcess emulator({.flashPath = work.Path("flash.bin").string()});
    ASSERT_TRUE(emulator.Ready());
    const auto image = work.Image("0d0000000014");
    const auto verified = work.Vtxflash({"verify", emulator.Disk(), image});
    EXPECT_EQ(verified.exitCode, 3) << verified.out << verified.err;
    EXPECT_NE(verified.out.find("configuration table (bytes 0-127) reads as erased"),
              std::string::npos)
        << verified.out;
    EXPECT_NE(verified.out.find("though every other byte matches"), std::string::npos)
        << verified.out;
    const auto json = work.Vtxflash({"verify", emulator.Disk(), image, "--json"});
    EXPECT_EQ(json.exitCode, 3);
    EXPECT_NE(json.out.find(R"("match":false)"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find(R"("table_erased":true)"), std::string::npos) << json.out;
}

// A short image (an interrupted copy, a file still growing, or a real short firmware) is written,
// and what it leaves of the old firmware is said: in the result, and by verify.
TEST(Update, AShortImageSaysWhatItHoldsAndWhatKeepsItsOldContents) {
    Workspace work;
    EmulatorProcess emulator({});
    ASSERT_TRUE(emulator.Ready());
    const auto image = work.Image("0d0000000016", 30000);
    const auto updated = work.Vtxflash({"update", emulator.Disk(), image, "--yes"});
    ASSERT_EQ(updated.exitCode, 0) << updated.err;
    EXPECT_NE(updated.out.find("The image holds 30000 of the region's 61440 bytes: "
                               "0x8000-0xEFFF keeps its old contents."),
              std::string::npos)
        << updated.out;
    const auto verified = work.Vtxflash({"verify", emulator.Disk(), image});
    EXPECT_EQ(verified.exitCode, 0) << verified.err;
    EXPECT_NE(verified.out.find("every byte of 0x0-0x7FFF matches (the image's sectors); "
                                "0x8000-0xEFFF was not compared"),
              std::string::npos)
        << verified.out;
    const auto json = work.Vtxflash({"verify", emulator.Disk(), image, "--json"});
    EXPECT_NE(json.out.find(R"("compared":[0,32768])"), std::string::npos) << json.out;
}

// An update refused because it cannot be recorded changed nothing, and leaves nothing: not even
// the backup it took before it found out.
TEST(Update, ARunRefusedForWantOfAHistoryLeavesNoBackup) {
    Workspace work;
    EmulatorProcess emulator({});
    ASSERT_TRUE(emulator.Ready());
    const auto image = work.Image("0d0000000017");
    const auto blocker = work.Path("not-a-directory");
    std::ofstream(blocker) << "x";
    const auto backup = work.Path("kept.bin");
    const auto result = test::RunProgram(
        {VTX_FLASH_BIN, "update", emulator.Disk(), image, "--yes", "--backup", backup.string()}, "",
        {"XDG_STATE_HOME=" + blocker.string(),
         "VTXFLASH_SYSTEM_STATE_DIR=" + work.Path("system").string()});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.err.find("cannot be recorded"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("was removed"), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(backup)) << "a failed run leaves no new file";
    EXPECT_EQ(emulator.Status()["flash_erases"], 0);
}

// An image of nothing but 0xFF is an erased region, never a firmware: refused unless asked for.
TEST(Update, ABlankImageIsRefusedUnlessAskedForPlainly) {
    Workspace work;
    EmulatorProcess emulator({});
    ASSERT_TRUE(emulator.Ready());
    const auto blank = work.Path("blank.bin").string();
    std::ofstream(blank, std::ios::binary) << std::string(0xF000, '\xFF');
    const auto refused = work.Vtxflash({"update", emulator.Disk(), blank, "--yes"});
    EXPECT_EQ(refused.exitCode, 1) << refused.err;
    EXPECT_NE(refused.err.find("is blank: all 61440 bytes are 0xFF"), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("give --allow-blank"), std::string::npos) << refused.err;
    EXPECT_EQ(emulator.Status()["flash_erases"], 0);
    const auto asked =
        work.Vtxflash({"update", emulator.Disk(), blank, "--yes", "--allow-blank", "--no-backup"});
    EXPECT_EQ(asked.exitCode, 0) << asked.err;
}

TEST(Update, TheLogHasTimestampsTheCommandAndTheOutcome) {
    Workspace work;
    EmulatorProcess emulator({});
    ASSERT_TRUE(emulator.Ready());
    const auto log = work.Path("run.log");
    const auto result = work.Vtxflash(
        {"--log", log.string(), "update", emulator.Disk(), work.Image("0d0000000003"), "--yes"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string text = Text(log);
    EXPECT_NE(text.find("start: vtxflash --log"), std::string::npos) << text;
    EXPECT_NE(text.find("Erase 4KB of ROM address = 0x0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("outcome: success"), std::string::npos) << text;
    EXPECT_NE(text.find("exit 0"), std::string::npos) << text;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        ASSERT_GE(line.size(), 24U) << line;
        EXPECT_EQ(line[4], '-') << "a date first: " << line;
        EXPECT_EQ(line[13], ':') << line;
    }
    const auto refused = work.Vtxflash({"version", emulator.Disk(), "--log", "/proc/nope/log"});
    EXPECT_EQ(refused.exitCode, 4) << refused.err;
    EXPECT_NE(refused.err.find("cannot open the log /proc/nope/log"), std::string::npos);
}

} // namespace
} // namespace vtx

namespace vtx {
namespace {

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
