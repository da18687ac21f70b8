// vtxflash update, verify and backup against vtx-emulator through the kernel: the update, its
// refusals, a cut and a stop, and what the next run does.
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

// The normal region is 0xF000 = 61440 bytes, which is 15 sectors of 4096. That is where the 15
// sectors written, the 15 erases and the 0xF000-byte backup checked below come from.
TEST(Update, ThroughTheLoopDeviceChangesTheVersionAndKeepsABackup) {
    Workspace work;
    const auto flash = work.Path("flash.bin").string();
    EmulatorProcess emulator({.loop = true, .flashPath = flash, .version = "010000000001"});
    ASSERT_TRUE(emulator.Ready());
    // The flash file is copied into memory before the update, because the update changes that same
    // file and the backup can then be compared only with this copy.
    const auto before = ReadBytes(flash);
    const auto image = work.Image("020304050607");

    EXPECT_EQ(work.Vtxflash({"version", emulator.Loop()}).out, "010000000001\n");
    // Another program has the disk open: the update names it, since its reads could break packets.
    test::SpawnedProgram holder({"/bin/sh", "-c", "exec sleep 60 <\"$0\"", emulator.Loop()});
    // The holder is a separate process, so its open of the disk may come after this line. The loop
    // polls up to 50 times with 20 ms between, about one second, and the update starts only once
    // the opener shows. `sh -c` takes the loop path as `$0`, and `exec` replaces the shell with
    // sleep while its standard input stays on the disk, which is why the warning is expected to
    // end in " sleep)".
    bool open = false;
    const UniqueFd loop(::open(emulator.Loop().c_str(), O_RDONLY | O_CLOEXEC));
    for (int i = 0; i < 50 && !open; ++i) {
        open = !OtherOpeners(loop.Get()).empty();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(open);
    const auto update = work.Vtxflash({"update", emulator.Loop(), image, "--yes"});
    // The holder is killed and reaped before the first ASSERT on the update, since a failed ASSERT
    // returns from the test at once and would skip this.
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
    // The comparison runs over the backup's length, so it covers the first 0xF000 bytes of the old
    // flash and says nothing of what lies beyond the region.
    const auto backup = ReadBytes(history[0]["backup"].get<std::string>());
    ASSERT_EQ(backup.size(), 0xF000U);
    EXPECT_TRUE(std::equal(backup.begin(), backup.end(), before.begin()))
        << "the backup is the old flash";

    // The emulator's own counters back up what the tool reports: 15 erases means one for each
    // sector, with no sector erased a second time.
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
    // `completed` lists sectors by start address, so entry 1 is 1 * 4096 = 0x1000. With all 15 in
    // it, `broken` and `untouched` have to be empty.
    EXPECT_EQ(json["completed"].size(), 15U);
    EXPECT_EQ(json["completed"][1], 0x1000);
    EXPECT_TRUE(json["broken"].empty());
    EXPECT_TRUE(json["untouched"].empty());
    EXPECT_EQ(json["verified"], true);
    EXPECT_EQ(first.out.find("Status"), std::string::npos) << "no progress with --json";
    const auto second = work.Vtxflash({"update", emulator.Disk(), image, "--json"});
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(nlohmann::json::parse(second.out)["result"], "unchanged");
    // The emulator still runs from before the first update and its count goes on adding up, so an
    // unchanged 15 shows that the second run erased nothing.
    EXPECT_EQ(emulator.Status()["flash_erases"], 15) << "the second run erased nothing";
}

TEST(Update, RefusalsLeaveTheFlashAlone) {
    Workspace work;
    EmulatorProcess emulator({});
    ASSERT_TRUE(emulator.Ready());
    // The image is 61440 + 100 = 61540 bytes, which gives the "100 bytes over the limit of 61440"
    // expected below. The `--truncate` run at the end uses the same file.
    const auto large = work.Image("0b0000000001", 0xF000 + 100);
    const auto empty = work.Path("empty.bin").string();
    std::ofstream(empty).close();
    const auto existing = work.Path("existing.bin").string();
    std::ofstream(existing) << "keep me";
    const auto plain = work.Path("plain.img").string();
    std::ofstream(plain).close();
    // Growing the empty file gives a 16 MiB image of zeros with nothing behind it to answer as a
    // bridge, so the refusal has to come from the missing answer and not from an empty file.
    std::filesystem::resize_file(plain, 16 << 20);
    const auto good = work.Image("0b0000000002");
    // `message` is a fragment looked for in standard error, so the wording around it may change.
    // The exit codes are part of the check: 1 for a refused file or path, 4 for an incomplete
    // command and 5 when no bridge answers.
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
    // All the cases share one emulator and one workspace. That works because no case may change
    // anything, and the erase count is checked once after the loop for all of them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = work.Vtxflash(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    EXPECT_EQ(emulator.Status()["flash_erases"], 0);
    // The existing file was named as a backup target twice, by `update --backup` and by `backup`.
    // Its text must have outlived both.
    std::ifstream kept(existing);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
    EXPECT_EQ(work.Vtxflash({"verify", emulator.Disk(), good}).exitCode, 3) << "mismatch";
    // This run comes last because it does write: `--truncate` accepts the image that was refused
    // above for its 100 extra bytes. Placed earlier, it would spoil the check for zero erases.
    EXPECT_EQ(
        work.Vtxflash({"update", emulator.Disk(), large, "--truncate", "--yes", "--no-backup"})
            .exitCode,
        0);
}

TEST(Update, ARegionLargerThanTheBridgesFlashIsRefusedBeforeAnyErase) {
    Workspace work;
    // The bridge has 0x10000 = 65536 bytes of flash, and the large region needs 0x1F000 = 126976,
    // ending at 0x1EFFF. The normal region of 61440 bytes still fits, which the last update here
    // relies on.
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
    // The plain writer chosen by `--exact` must refuse as well. The erase count and the version
    // read after it cover both refused runs.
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
    // The stated 65536 bytes are more than the 32768 read from the bridge but still less than the
    // 126976 needed. The message must now name the stated size as its source and no longer suggest
    // `--flash-size`.
    const auto small = work.Vtxflash(
        {"update", emulator.Disk(), image, "--large", "--flash-size", "65536", "--yes"});
    EXPECT_EQ(small.exitCode, 1) << small.err;
    EXPECT_NE(small.err.find("does not fit a flash of 65536 bytes, the size stated for it; nothing "
                             "was changed; update without --large"),
              std::string::npos)
        << small.err;
    EXPECT_EQ(emulator.Status()["flash_erases"], 0);
    // 0x20000 = 131072 bytes hold the 126976-byte region, so the update goes through although the
    // capabilities answer still reads as 32768. The size is given in hexadecimal here and in
    // decimal above, so both forms have to be accepted.
    const auto stated = work.Vtxflash(
        {"update", emulator.Disk(), image, "--large", "--flash-size", "0x20000", "--yes"});
    EXPECT_EQ(stated.exitCode, 0) << stated.err;
    EXPECT_EQ(work.Vtxflash({"verify", emulator.Disk(), image, "--large"}).exitCode, 0);
}

TEST(Update, ATableLostWithoutReadBackFailsAndTheNextRunWritesTheSavedOneBack) {
    // Each writer gets its own workspace and flash file, so a table saved in one round cannot help
    // the other.
    for (const char* writer : {"--no-verify", "--exact"}) {
        SCOPED_TRACE(writer);
        Workspace work;
        const auto old = work.BridgeFlash("010000000001", "flash.bin");
        EmulatorProcess emulator({.flashPath = work.Path("flash.bin").string(),
                                  .faults = "status opcode=0x25 status=0x20 address=0x0"});
        ASSERT_TRUE(emulator.Ready());
        const auto image = work.Image("020000000002");
        // Neither writer reads the image back, yet the run must still fail, because the
        // configuration table is checked on its own. Exit code 2 stands for an update that failed
        // after it had begun to change the flash.
        const auto first = work.Vtxflash({"update", emulator.Disk(), image, "--yes", writer});
        EXPECT_EQ(first.exitCode, 2) << first.out << first.err;
        EXPECT_NE(first.err.find("the configuration table at 0x0-0x7F did not read back as "
                                 "written"),
                  std::string::npos)
            << first.err;
        // Had the write gone through, the bridge's old table would be back and the first byte
        // equal to `old[0]`. The check therefore needs a first table byte that differs from what
        // the erase leaves.
        EXPECT_NE(ReadBytes(work.Path("flash.bin"))[0], old[0]) << "the write of 0x0 was lost";

        // The same emulator goes on with the table gone from its flash, so this run cannot take it
        // from there and has to use the saved copy. The fault no longer strikes, so the write now
        // holds.
        const auto second = work.Vtxflash({"update", emulator.Disk(), image, "--yes", writer});
        EXPECT_EQ(second.exitCode, 0) << second.err;
        EXPECT_NE(second.err.find("the saved table from"), std::string::npos) << second.err;
        const auto flash = ReadBytes(work.Path("flash.bin"));
        // 128 bytes are the range 0x0-0x7F named in the error above. The version check after it
        // shows that the rest of the update went in around the restored table.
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
    // `exitCode` also selects the extra checks: a failed run must name the range it wrote, while a
    // run that ended normally must lead to a warning at the next version read.
    struct Case {
        const char* writer;
        const char* faults;
        int exitCode;
        const char* result;
    };
    // The trailing newline separates this rule from the second one appended to it. With an empty
    // second rule, the lost write at 0x1000 is the only fault.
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
        // Parsing without exceptions turns bad output into a discarded value, which is not an
        // object, so the ASSERT below fails with the output shown instead of the test ending in a
        // throw.
        const auto json = nlohmann::json::parse(run.out, nullptr, false);
        ASSERT_TRUE(json.is_object()) << run.out;
        EXPECT_EQ(json["outcome"], c.result) << run.out;
        EXPECT_EQ(run.err.find("hold the new image"), std::string::npos)
            << "nothing not read back is said to hold it: " << run.err;
        // The refused erase is at 0x5000, so the five sectors before it, 0x0-0x4FFF, were written.
        // The lost write at 0x1000 lies inside that range, which is why the tool may say "written"
        // but not that the range holds the image.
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
        // No backup file is given, so the restore must find it through the history record. The
        // comparison over 0xF000 bytes also covers the page lost at 0x1000.
        const auto restored = work.Vtxflash({"restore", emulator.Disk(), "--yes"});
        EXPECT_EQ(restored.exitCode, 0) << restored.err;
        const auto flash = ReadBytes(work.Path("flash.bin"));
        EXPECT_TRUE(std::equal(old.begin(), old.begin() + 0xF000, flash.begin()))
            << "the backup from before is back";
    }
}

// The inner block ends the first emulator before a second one opens the same flash file, which
// stands for the power coming back with the flash as the cut left it.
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
        // 480 reads are 61440 / 128, and the whole sum is 1 + 480 + 15 + 264 + 20 = 780 commands.
        // The last 20 are the fifth sector's erase and 19 of its 32 writes. So 0x0-0x3FFF is
        // finished and 0x4000-0x4FFF is half done. A change in the commands the update sends moves
        // the cut and needs a new sum.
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
    // 15 sectors less the four that already hold the image leaves 11, which includes the
    // half-written one at 0x4000.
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
    // The wait asks for the saved-backup line as well as the percentage, which ties it to the
    // writing phase. A signal during the backup would stop the run before any sector had changed
    // and test something else.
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
    // A stop on request exits with 2 like a failure, but the history keeps it apart as
    // "interrupted". The verify after it must give 3, which shows that the signal really came
    // before the end.
    EXPECT_EQ(work.History()[0]["result"], "interrupted");
    EXPECT_EQ(work.Vtxflash({"verify", emulator.Disk(), image}).exitCode, 3);
    // The same bridge takes the whole update afterwards, and the violation count covers the
    // stopped run and this one together.
    EXPECT_EQ(work.Vtxflash({"update", emulator.Disk(), image, "--yes", "--no-backup"}).exitCode,
              0);
    EXPECT_EQ(emulator.Status()["violations"].size(), 0U);
}

// The abbreviation becomes the test's name suffix, such as INT for SIGINT. `sigabbrev_np` returns
// null for a number that is no signal, which `std::string` cannot take, so the list must hold
// valid signals.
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
    // "Status: 1" does not match the first step of 6%; it matches 13%, which is two of 15 sectors.
    // So the signal arrives with most of the flash still to write.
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
    // This backup goes to a named file, so it takes none of the default names. It serves to read
    // the first 128 bytes, whose CRC gives the four characters in the name.
    ASSERT_EQ(work.Vtxflash({"backup", emulator.Disk(), flash}).exitCode, 0);
    const auto table = ReadBytes(flash);
    const std::string bridge =
        "-v010000000001-table" + Crc32Text(std::span(table).first(128)).substr(0, 4);
    const auto now = std::chrono::system_clock::now();
    // Names for the current second and the 19 after it are taken, so the update must choose its
    // name within that time to meet one. The stamp is in UTC, and prefix, stamp and bridge part
    // must match the tool's own naming exactly, or nothing collides and no "-2" appears.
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
    // The placeholder files hold the five bytes "taken", so the full size shows that the recorded
    // path is a real backup.
    EXPECT_EQ(ReadBytes(backup).size(), 0xF000U);
}

TEST(Update, WarnsAboutAnEarlierUpdateThatNeverFinished) {
    Workspace work;
    EmulatorProcess emulator({});
    ASSERT_TRUE(emulator.Ready());
    std::filesystem::create_directories(work.Path("state/vtxflash"));
    // The record is written before the tool first runs in this workspace. Its empty `ended` and
    // `result` mark an update that began and did not end, and it names this emulator's disk, so
    // the warning applies to the device being updated.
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
    // This run makes no backup of its own, so the path in the warning can only come from the older
    // record.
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
    // 8192 bytes are two sectors, enough for the log to show the step from the first to the second
    // at 0x1000.
    const auto image = work.Image("0f0000000001", 8192);
    const auto log = work.Path("update.log").string();
    const auto result = work.Vtxflash(
        {"update", emulator.Disk(), image, "--exact", "--yes", "--no-backup", "--log", log});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::ifstream in(log);
    const std::string lines{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(lines.find("8192 bytes will be written to VTX7740 totally.\n"), std::string::npos)
        << lines;
    // The progress text and the next erase message share one line with no break between them, and
    // the check holds the log to exactly that form.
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
    // The emulator's flash file is read directly, not through the tool, so the backup is compared
    // with an independent source. The large region is 0x1F000 = 126976 bytes from address 0, and
    // the comparison stops at the end of the saved file.
    const auto whole = ReadBytes(flash);
    ASSERT_EQ(saved.size(), 0x1F000U);
    EXPECT_TRUE(std::equal(saved.begin(), saved.end(), whole.begin()));
}

} // namespace
} // namespace vtx
