// Several bridges at once through loop devices: `update DEVICE... IMAGE` updates each on its own
// worker, a failure or a busy bridge never stops the others, one summary and one exit code; and
// `restore` puts a recorded backup back.
#include "emulator_process.hpp"
#include "workspace.hpp"

#include <gtest/gtest.h>
#include <map>

#include <filesystem>
#include <fstream>
#include <set>

namespace vtx {
namespace {

using test::EmulatorProcess;
using test::Workspace;

// The flash a bridge should hold after an update: the image behind the bridge's own table.
std::vector<uint8_t> Expected(const std::vector<uint8_t>& before,
                              const std::vector<uint8_t>& image) {
    // Bytes 0 to 127 stay from `before` and the rest comes from the image. The image must hold at
    // least 128 bytes and `before` must be at least as long as the image, or the copy runs out of
    // bounds. Any flash beyond the image's end stays as it was.
    std::vector<uint8_t> flash = before;
    std::copy(image.begin() + 128, image.end(), flash.begin() + 128);
    return flash;
}

// Works in two halves: while the emulators run, the summary and the log are checked; after the
// inner block has destroyed them, the flash files and the backups are compared with the bytes
// saved in `before`.
TEST(Fleet, ThreeBridgesAreUpdatedAtOnceEachWithItsOwnTableAndBackup) {
    Workspace work;
    const auto image = work.Image("0a0000000009");
    std::vector<std::string> flashes;
    std::vector<std::vector<uint8_t>> before;
    // The index ties everything together: i = 2 gives flash2.bin the version 010000000002, so a
    // mix-up between bridges shows in the versions and in the tables.
    for (int i = 0; i < 3; ++i) {
        flashes.push_back(work.Path("flash" + std::to_string(i) + ".bin").string());
        before.push_back(work.BridgeFlash("01000000000" + std::to_string(i),
                                          "flash" + std::to_string(i) + ".bin"));
    }
    // Declared outside the block because the backup paths in it are still needed once the
    // emulators are gone.
    nlohmann::json json;
    {
        std::vector<std::unique_ptr<EmulatorProcess>> bridges;
        std::vector<std::string> args{"update"};
        for (const auto& flash : flashes) {
            bridges.push_back(std::make_unique<EmulatorProcess>(
                EmulatorProcess::Options{.loop = true, .flashPath = flash}));
            ASSERT_TRUE(bridges.back()->Ready());
            args.push_back(bridges.back()->Loop());
        }
        // The image must follow the last device, since the command takes its devices first.
        args.insert(args.end(), {image, "--yes", "--json", "--log", work.Path("run.log").string()});
        const auto result = work.Vtxflash(args);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        // With exceptions off, bad output gives a discarded value, which is_object() rejects. A
        // second object after the first is a parse error too, so this also proves there is one
        // summary.
        json = nlohmann::json::parse(result.out, nullptr, false);
        ASSERT_TRUE(json.is_object()) << result.out << "\n(one summary object)";
        // Fatal, because the loop below indexes three entries.
        ASSERT_EQ(json["devices"].size(), 3U);
        for (size_t i = 0; i < 3; ++i) {
            const auto& entry = json["devices"][i];
            // Entries are expected in command-line order, whichever worker finishes first.
            EXPECT_EQ(entry["device"], bridges[i]->Loop());
            EXPECT_EQ(entry["outcome"], "success") << entry.dump();
            EXPECT_EQ(entry["version_before"], "01000000000" + std::to_string(i));
            EXPECT_EQ(entry["version_after"], "0a0000000009");
        }
        EXPECT_EQ(json["exit_code"], 0);
        // The log: the console lines of the three bridges, written at once, each whole and named.
        std::ifstream log(work.Path("run.log"));
        // Counts erase lines by the text between the timestamp and the message, so a garbled name
        // becomes a key of its own.
        std::map<std::string, int> erases;
        for (std::string line; std::getline(log, line);) {
            const size_t erase = line.find("Erase 4KB of ROM address");
            if (erase == std::string::npos) {
                continue;
            }
            // A second message on the same line would mean that two workers' output ran together.
            EXPECT_EQ(line.find("Erase 4KB", erase + 1), std::string::npos) << line;
            // "YYYY-MM-DD HH:MM:SS.mmm DEVICE: Erase ..."
            const size_t device = line.find(' ', line.find(' ') + 1) + 1;
            // The timestamp has spaces at 10 and 23, so the name starts at 24. For a bridge at
            // /dev/loop7 the key is "/dev/loop7: ", colon and space included.
            const std::string named = line.substr(device, erase - device);
            ++erases[named];
        }
        // Must come before the lookups below: operator[] adds a zero entry for a missing key and
        // would change the size.
        ASSERT_EQ(erases.size(), 3U) << "every erase line names one of the bridges";
        for (const auto& bridge : bridges) {
            EXPECT_GT(erases[bridge->Loop() + ": "], 0) << bridge->Loop();
        }
    }
    std::set<std::string> backups;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(test::ReadBytes(flashes[i]), Expected(before[i], test::ReadBytes(image)))
            << "bridge " << i;
        const std::string backup = json["devices"][i]["backup"];
        ASSERT_FALSE(backup.empty());
        auto saved = test::ReadBytes(backup);
        // A backup covers 0x0 to 0xEFFF, which is 0xF000 (61440) bytes, and not whatever the flash
        // file holds after that.
        EXPECT_EQ(saved, std::vector<uint8_t>(before[i].begin(), before[i].begin() + 0xF000));
        backups.insert(backup);
    }
    // The set drops equal paths, so a size of 3 means that no backup overwrote another.
    EXPECT_EQ(backups.size(), 3U) << "one backup each";
    EXPECT_EQ(work.History().size(), 3U);
}

// One bridge's erase always fails halfway, one is busy with another process's update: the third
// is updated, and the summary, the messages and the exit code name what happened to each.
TEST(Fleet, AFailureAndABusyBridgeNeverStopTheOthers) {
    Workspace work;
    const auto image = work.Image("0b0000000009");
    // A second image tells the two updates of the busy bridge apart: its final content shows which
    // process wrote it.
    const auto other = work.Image("0b0000000001");
    EmulatorProcess good({.loop = true});
    // The count outlasts the retries; the refusal has to persist for the update to fail. Erases go
    // by 4 KB, so the five sectors from 0x0 to 0x4FFF are done when 0x5000 is refused.
    EmulatorProcess failing(
        {.loop = true, .faults = "status opcode=0x23 status=0xE0 address=0x5000 count=99"});
    EmulatorProcess busy({.loop = true, .delay = 30});
    ASSERT_TRUE(good.Ready() && failing.Ready() && busy.Ready());
    test::SpawnedProgram running({VTX_FLASH_BIN, "update", busy.Loop(), other, "--yes"},
                                 work.Environment());
    // The other process must be well into its update before the next command starts, or that
    // command could get the bridge first.
    ASSERT_TRUE(running.WaitForOutput("Status: 10%", 120, "Backup of the flash saved"));

    const auto result =
        work.Vtxflash({"update", good.Loop(), failing.Loop(), busy.Loop(), image, "--yes"});
    // The half-written bridge decides the code: 2 outranks the 1 that a busy bridge alone gives,
    // as the second run below shows.
    EXPECT_EQ(result.exitCode, 2) << "a flash was changed and not completed\n" << result.err;
    // Returns the summary from the device's name to the end of its line, or an empty string if it
    // is missing. The added space keeps /dev/loop1 from matching /dev/loop12.
    const auto line = [&](const std::string& device) {
        const size_t at = result.out.find(device + " ");
        return at == std::string::npos ? std::string()
                                       : result.out.substr(at, result.out.find('\n', at) - at);
    };
    EXPECT_NE(line(good.Loop()).find("success"), std::string::npos) << result.out;
    EXPECT_NE(line(failing.Loop()).find("failed"), std::string::npos) << result.out;
    EXPECT_NE(line(busy.Loop()).find("busy"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find(failing.Loop() + ": the update FAILED"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("State of the flash: 0x0-0x4FFF hold the new image"),
              std::string::npos)
        << result.err;
    // The refused erase changed nothing on its sector: it is not called erased.
    EXPECT_EQ(result.err.find("erased or partly written"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("0x5000-0xEFFF still hold the old firmware"), std::string::npos)
        << result.err;
    // The live display ends that bridge's line with FAILED and why, not with a full bar.
    const size_t failedLine = result.err.find(failing.Loop() + ": FAILED: ");
    // Fatal, because substr throws when given npos.
    ASSERT_NE(failedLine, std::string::npos) << result.err;
    EXPECT_NE(result.err.substr(failedLine, result.err.find('\n', failedLine) - failedLine)
                  .find("0x5000"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("vtxflash restore " + failing.Loop()), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(busy.Loop() + " is busy: process "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(" of user root is changing the bridge"), std::string::npos)
        << result.err;
    EXPECT_EQ(work.Vtxflash({"verify", good.Loop(), image}).exitCode, 0);
    EXPECT_EQ(running.Wait().exitCode, 0) << "the other process's update went on";
    // Checked after Wait(), once the bridge is no longer being changed. Finding `other` there
    // shows that the refused command wrote nothing to it.
    EXPECT_EQ(work.Vtxflash({"verify", busy.Loop(), other}).exitCode, 0);

    // Without the failing bridge: 1 when one fails before changing anything (here: busy).
    test::SpawnedProgram again({VTX_FLASH_BIN, "update", busy.Loop(), image, "--yes"},
                               work.Environment());
    // The bridge holds `other` by now, so writing `image` is real work that keeps it busy.
    ASSERT_TRUE(again.WaitForOutput("Status: 10%", 120, "Backup of the flash saved"));
    const auto second =
        work.Vtxflash({"update", good.Loop(), busy.Loop(), image, "--yes", "--json"});
    EXPECT_EQ(second.exitCode, 1) << second.err;
    const auto json = nlohmann::json::parse(second.out, nullptr, false);
    ASSERT_TRUE(json.is_object()) << second.out;
    // The first run already put this image on the bridge; having nothing to do is no failure, so
    // the 1 comes from the busy bridge.
    EXPECT_EQ(json["devices"][0]["outcome"], "unchanged");
    EXPECT_EQ(json["devices"][1]["outcome"], "busy");
    EXPECT_EQ(json["exit_code"], 1);
    EXPECT_EQ(again.Wait().exitCode, 0);
}

TEST(Restore, WithoutABackupNamedPutsTheNewestRecordedOneBack) {
    Workspace work;
    const auto flash = work.Path("flash.bin").string();
    const auto original = work.BridgeFlash("010000000007", "flash.bin");
    EmulatorProcess emulator({.loop = true, .flashPath = flash});
    ASSERT_TRUE(emulator.Ready());
    // Nothing has been updated in this workspace yet, so there is no backup to find and restore
    // must fail.
    const auto none = work.Vtxflash({"restore", emulator.Loop(), "--yes"});
    EXPECT_EQ(none.exitCode, 1) << none.err;
    EXPECT_NE(none.err.find("no recorded backup fits the flash of " + emulator.Loop()),
              std::string::npos)
        << none.err;
    // The update records the backup that the restore below picks up.
    ASSERT_EQ(
        work.Vtxflash({"update", emulator.Loop(), work.Image("0c0000000003"), "--yes"}).exitCode,
        0);
    const auto restored = work.Vtxflash({"restore", emulator.Loop(), "--yes"});
    ASSERT_EQ(restored.exitCode, 0) << restored.err;
    EXPECT_NE(restored.err.find("Restoring the backup"), std::string::npos) << restored.err;
    EXPECT_EQ(work.Vtxflash({"version", emulator.Loop()}).out, "010000000007\n");
    const auto backup = work.Path("now.bin").string();
    // Reads the flash back through the bridge itself instead of opening the emulator's file.
    ASSERT_EQ(work.Vtxflash({"backup", emulator.Loop(), backup}).exitCode, 0);
    EXPECT_EQ(test::ReadBytes(backup),
              std::vector<uint8_t>(original.begin(), original.begin() + 0xF000))
        << "byte for byte, the configuration table included";
}

} // namespace
} // namespace vtx

namespace vtx {
namespace {

// The same bridge named twice, by one name or by a link to it, is updated once, with a note;
// never reported busy with itself.
TEST(Fleet, ABridgeNamedTwiceIsUpdatedOnce) {
    test::Workspace work;
    test::EmulatorProcess bridge({});
    ASSERT_TRUE(bridge.Ready());
    const auto link = work.Path("same-disk").string();
    std::filesystem::create_symlink(bridge.Disk(), link);
    const auto image = work.Image("0d0000000015");
    // Three arguments but one bridge: the repeated name is an equal string, while the link has to
    // be resolved to be recognised.
    const auto result =
        work.Vtxflash({"update", bridge.Disk(), bridge.Disk(), link, image, "--yes"});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.err.find("is the same bridge as " + bridge.Disk() + ", named before it"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("busy"), std::string::npos) << result.err;
    // A repeated update would add a second entry here even if the flash ended up the same.
    EXPECT_EQ(work.History().size(), 1U) << "one update";
    EXPECT_EQ(work.Vtxflash({"version", bridge.Disk()}).out, "0d0000000015\n");
}

} // namespace
} // namespace vtx
