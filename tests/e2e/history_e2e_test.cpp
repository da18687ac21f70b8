// vtxflash history and the updates it records: a shift's summary, prune and forget, the images
// a machine may write, a downgrade, a finished chain, and the refusals an update says.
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

// A file's text, whole.
std::string Text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A shift's summary: the updates since a time, counted by result and by image, in text and JSON.
// A listing makes nothing: before the first update, history says so and leaves no directory, a
// time that is none is refused all the same, and a user whose state directory cannot be made is
// told what to set for an update.
TEST(History, AListingBeforeTheFirstUpdateMakesNothing) {
    Workspace work;
    for (const bool json : {false, true}) {
        const auto listed =
            json ? work.Vtxflash({"history", "--json"}) : work.Vtxflash({"history"});
        EXPECT_EQ(listed.exitCode, 0) << listed.err;
        EXPECT_EQ(listed.out, json ? "[]\n" : "No updates recorded.\n");
    }
    // A time that is none is said as it is with a history, before anything is asked or made.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"history", "--since", "2026-13-45"},
          {"history", "summary", "--since", "2026-13-45"},
          {"history", "prune", "--before", "2026-13-45", "--yes"},
          {"history", "forget", "--before", "2026-13-45", "--yes"}}) {
        const auto refused = work.Vtxflash(args);
        EXPECT_EQ(refused.exitCode, 1) << args[1] << refused.out;
        EXPECT_NE(refused.err.find("is not a UTC time"), std::string::npos) << refused.err;
    }
    EXPECT_FALSE(std::filesystem::exists(work.Path("state"))) << "nothing made";
    std::ofstream(work.Path("state")) << "a file where the state directory would be";
    EmulatorProcess emulator({});
    ASSERT_TRUE(emulator.Ready());
    const auto update =
        work.Vtxflash({"update", emulator.Disk(), work.Image("0d0000000050"), "--yes"});
    EXPECT_NE(update.exitCode, 0);
    EXPECT_NE(update.err.find("set XDG_STATE_HOME to a directory you may write"), std::string::npos)
        << update.err;
}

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
