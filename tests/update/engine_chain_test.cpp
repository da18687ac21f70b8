// The update engine in-process over a chain of unfinished updates: the table and the restore point
// from before the first, an erased table never a success, a record closed by the run that
// finishes it, a forged backup refused, and the refusals that leave the flash alone.
#include "base/hex.hpp"
#include "cli/words.hpp"
#include "emulator/emulated_devices.hpp"
#include "engine_bench.hpp"
#include "protocol/crc.hpp"
#include "support/console_capture.hpp"
#include "support/plain_writer_lines.hpp"
#include "support/state_home.hpp"
#include "support/update_fixture.hpp"
#include "update/bridge_match.hpp"
#include "update/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

namespace vtx {
namespace {

using namespace engine_test;

// Runs one whole update (prepare, backup, apply) on the bench's bridge with the faults given,
// and gives its report; a refusal before anything changed comes back as FailedUnchanged.
// An update gets the bench's device, image and state; a restore runs as it is given.
UpdateReport RunOnce(Bench& bench, const std::string& image, const std::string& faults,
                     JobRequest request = UpdateRequest{}) {
    const auto parsed = emu::ParseFaults(faults);
    for (const auto& fault : parsed.value()) {
        bench.model.AddFault(fault);
    }
    if (auto* update = std::get_if<UpdateRequest>(&request)) {
        update->device = bench.device;
        update->image = image;
        if (update->state.user.empty()) {
            update->state = bench.home.Locations();
        }
    }
    auto job = UpdateJob::Prepare(bench.devices, request);
    UpdateReport report;
    if (!job) {
        report.outcome = Outcome::FailedUnchanged;
        report.message = cli::Words(job.error());
        return report;
    }
    const auto planned = (*job)->Plan().notices;
    if (auto backup = (*job)->Backup(); !backup) {
        report.outcome = Outcome::FailedUnchanged;
        report.message = cli::Words(backup.error());
        return report;
    }
    report = (*job)->Apply({}, {});
    // What the plan told comes first, as a shell shows it.
    report.notices.insert(report.notices.begin(), planned.begin(), planned.end());
    return report;
}

// Two failed updates in a row, each losing the table: the third brings back the table saved
// before the first, and every piece of advice names that backup, never the one of a mixed flash.
TEST(EngineChain, TheTableAndTheRestorePointComeFromBeforeTheFirstUnfinishedUpdate) {
    Bench bench;
    const auto image = bench.Image(kNew);
    // The erase of sector 0 runs, then its first chunk is refused three times: the table is gone.
    const std::string loseTable = "status opcode=0x25 status=0xE0 address=0x0 count=3";
    const auto first = RunOnce(bench, image, loseTable);
    ASSERT_EQ(first.outcome, Outcome::FailedChanged) << first.message;
    const std::string clean = first.backup;
    auto flash = bench.model.Flash();
    ASSERT_TRUE(std::all_of(flash.begin(), flash.begin() + 128, [](uint8_t b) {
        return b == 0xFF;
    })) << "the fault left the table erased";

    const auto second = RunOnce(bench, image, loseTable);
    ASSERT_EQ(second.outcome, Outcome::FailedChanged) << second.message;
    EXPECT_NE(second.backup, clean);
    EXPECT_TRUE(second.backup.ends_with("-mixed.bin")) << second.backup;
    EXPECT_EQ(second.restoreBackup, clean);
    EXPECT_NE(cli::NextStepWords(second).find(clean), std::string::npos)
        << cli::NextStepWords(second);
    EXPECT_EQ(cli::NextStepWords(second).find(second.backup), std::string::npos)
        << "a backup of a mixed flash is never offered";
    const auto known = UnfinishedOn(bench.devices, bench.home.Locations(), bench.device);
    const auto& unfinished = known.unfinished;
    ASSERT_TRUE(unfinished.has_value());
    EXPECT_TRUE(known.unchecked.empty()) << known.unchecked;
    EXPECT_EQ(unfinished->restoreBackup, clean);
    EXPECT_TRUE(unfinished->backupMixed);
    const std::string warning = cli::Words(EarlierUpdateOf(bench.device, *unfinished));
    EXPECT_NE(warning.find(clean), std::string::npos) << warning;
    EXPECT_EQ(warning.find(second.backup), std::string::npos) << warning;

    const auto third = RunOnce(bench, image, "");
    ASSERT_EQ(third.outcome, Outcome::Success) << third.message;
    flash = bench.model.Flash();
    EXPECT_TRUE(std::equal(flash.begin(), flash.begin() + kRegion, bench.Target(kNew).begin()))
        << "the bridge's own table is back";
    EXPECT_EQ(third.tableCrc32, Crc32Text(std::span(bench.old).first(128)))
        << "the report names the table written back, not the erased one read before";
    EXPECT_EQ(second.tableCrc32, "") << "sector 0 was left broken";
    // The history finds the run that wrote the table back by that table.
    const std::string own = Crc32Text(std::span(bench.old).first(128));
    auto history = History::Open(bench.home.Locations());
    ASSERT_TRUE(history.has_value());
    const auto byTable = history->List({.bridge = own.substr(0, 6)});
    ASSERT_TRUE(byTable.has_value());
    EXPECT_TRUE(std::ranges::any_of(*byTable, [&](const UpdateRecord& record) {
        return record.result == "success" && Crc32Hex(record.tableCrc32After) == own;
    })) << "the finishing run, whose table read erased before it";
    EXPECT_NE(Words(third.notices).find(clean + " is written back"), std::string::npos)
        << Words(third.notices);
    EXPECT_FALSE(
        UnfinishedOn(bench.devices, bench.home.Locations(), bench.device).unfinished.has_value());

    // The advised undo gives back the flash exactly as it was before the first update.
    UpdateRequest undo;
    undo.config = ConfigTable::TakeFiles;
    undo.backup = BackupMode::None;
    const auto restored = RunOnce(bench, clean, "", undo);
    ASSERT_EQ(restored.outcome, Outcome::Success) << restored.message;
    EXPECT_EQ(bench.model.Flash(), bench.old);
}

// A bridge that arrives with its table erased, and that no record explains, gets its firmware but
// is no success anywhere: its own outcome and token, a failing exit code, the notice in the
// report (and so in --json), and the table it is left with.
TEST(EngineChain, AnErasedTableIsNeverASuccess) {
    Bench bench;
    auto flash = bench.old;
    std::fill(flash.begin(), flash.begin() + 128, 0xFF);
    bench.model.LoadFlash(flash);
    const auto report = RunOnce(bench, bench.Image(kNew), "");
    EXPECT_EQ(report.outcome, Outcome::TableLost) << report.message;
    EXPECT_EQ(OutcomeToken(report.outcome), "table-lost");
    EXPECT_EQ(OutcomeExitCode(report.outcome), 2);
    EXPECT_FALSE(LeavesFlashMixed(report.outcome)) << "the firmware is whole";
    EXPECT_EQ(report.versionAfter, "020000000002");
    EXPECT_EQ(report.tableCrc32, Crc32Text(std::vector<uint8_t>(128, 0xFF)));
    EXPECT_NE(Words(report.notices).find("reads as erased (all 0xFF)"), std::string::npos)
        << Words(report.notices);
    EXPECT_EQ(Words(report.notices).find("restore it with --replace-config"), std::string::npos)
        << "the advice names only options restore has";
    auto history = History::Open(bench.home.Locations());
    ASSERT_TRUE(history.has_value());
    const auto records = history->Records();
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 1U);
    EXPECT_EQ(records->front().result, "table-lost");

    // The report's own notices are what --json and the station's log carry.
    const auto applied = UpdateJob::Prepare(bench.devices, bench.Request(bench.Image(kNew)));
    ASSERT_TRUE(applied.has_value()) << applied.error().message;
    const UpdateReport again = (*applied)->Apply({}, {});
    EXPECT_EQ(again.outcome, Outcome::TableLost);
    EXPECT_TRUE(std::ranges::any_of(again.notices, [](const UpdateNotice& notice) {
        return notice.kind == UpdateNotice::Kind::TableErased;
    })) << Words(again.notices);
    EXPECT_NE(cli::Headline(report).find("WITHOUT ITS CONFIGURATION"), std::string::npos)
        << cli::Headline(report);
    EXPECT_NE(cli::Headline(report).find("the firmware was written"), std::string::npos)
        << cli::Headline(report);
    EXPECT_TRUE(again.completed.empty()) << "the second run found the image there";
    EXPECT_NE(cli::Headline(again).find("already holds this image"), std::string::npos)
        << cli::Headline(again);
}

// A cut update that is then finished, or put back from its backup, leaves no record open: the
// history lists nothing unfinished, and a later command has no record to tell from the flash.
TEST(EngineChain, AFinishedOrRestoredUpdateClosesItsRecord) {
    for (const bool restore : {false, true}) {
        SCOPED_TRACE(restore ? "restored" : "finished");
        Bench bench;
        const auto image = bench.Image(kNew);
        const auto cut = RunOnce(bench, image,
                                 "status opcode=0x25 status=0xE0 count=3 "
                                 "address=0x3000");
        ASSERT_EQ(cut.outcome, Outcome::FailedChanged) << cut.message;
        ASSERT_FALSE(cut.backup.empty());
        {
            auto history = History::Open(bench.home.Locations());
            ASSERT_TRUE(history.has_value());
            ASSERT_EQ(history->List({.result = "open"})->size(), 1U);
        }
        const auto end = restore ? RunOnce(bench, cut.backup, "",
                                           RestoreRequest{.device = bench.device,
                                                          .backup = cut.backup,
                                                          .state = bench.home.Locations()})
                                 : RunOnce(bench, image, "");
        ASSERT_EQ(end.outcome, Outcome::Success) << end.message;
        auto history = History::Open(bench.home.Locations());
        ASSERT_TRUE(history.has_value());
        EXPECT_TRUE(history->List({.result = "open"})->empty()) << "no record is left open";
        EXPECT_FALSE(UnfinishedOn(bench.devices, bench.home.Locations(), bench.device)
                         .unfinished.has_value());
        if (restore) {
            EXPECT_EQ(bench.model.Flash(), bench.old);
        }
    }
}

// Changes bytes at `at` (four of them) so that the whole has the CRC-32 it had before: a CRC-32
// is affine in the bits, so the 32 bits of the window that cancel the change are found by
// elimination over GF(2).
void KeepCrc32(std::vector<uint8_t>& bytes, uint32_t wanted, size_t at) {
    const auto crc = [&] { return GetCrc32(bytes.data(), static_cast<uint32_t>(bytes.size())); };
    const uint32_t base = crc();
    std::array<uint32_t, 32> effect{};
    for (size_t bit = 0; bit < 32; ++bit) {
        bytes[at + bit / 8] ^= static_cast<uint8_t>(1U << (bit % 8));
        effect[bit] = crc() ^ base;
        bytes[at + bit / 8] ^= static_cast<uint8_t>(1U << (bit % 8));
    }
    // Solve sum(choice_i * effect_i) = base ^ wanted.
    std::array<uint32_t, 32> rows = effect;
    std::array<uint64_t, 32> picks{};
    for (size_t i = 0; i < 32; ++i) {
        picks[i] = uint64_t{1} << i;
    }
    uint32_t target = base ^ wanted;
    uint64_t chosen = 0;
    for (int bit = 31, row = 0; bit >= 0; --bit) {
        int pivot = -1;
        for (int r = row; r < 32; ++r) {
            if ((rows[static_cast<size_t>(r)] >> bit) & 1U) {
                pivot = r;
                break;
            }
        }
        if (pivot < 0) {
            continue;
        }
        std::swap(rows[static_cast<size_t>(row)], rows[static_cast<size_t>(pivot)]);
        std::swap(picks[static_cast<size_t>(row)], picks[static_cast<size_t>(pivot)]);
        for (int r = 0; r < 32; ++r) {
            if (r != row && ((rows[static_cast<size_t>(r)] >> bit) & 1U)) {
                rows[static_cast<size_t>(r)] ^= rows[static_cast<size_t>(row)];
                picks[static_cast<size_t>(r)] ^= picks[static_cast<size_t>(row)];
            }
        }
        if ((target >> bit) & 1U) {
            target ^= rows[static_cast<size_t>(row)];
            chosen ^= picks[static_cast<size_t>(row)];
        }
        ++row;
    }
    for (size_t bit = 0; bit < 32; ++bit) {
        if ((chosen >> bit) & 1U) {
            bytes[at + bit / 8] ^= static_cast<uint8_t>(1U << (bit % 8));
        }
    }
}

// A backup replaced by a file of the same size and CRC-32 (another user's, made from the
// record) is told by its SHA-256: restore refuses it and the flash stays as it is.
TEST(EngineChain, ABackupForgedToItsCrc32IsRefused) {
    Bench bench;
    const auto image = bench.Image(kNew);
    const auto cut = RunOnce(bench, image, "status opcode=0x25 status=0xE0 count=3 address=0x3000");
    ASSERT_EQ(cut.outcome, Outcome::FailedChanged) << cut.message;
    auto forged = FileBytes(cut.backup);
    const uint32_t crc = GetCrc32(forged.data(), static_cast<uint32_t>(forged.size()));
    std::fill_n(forged.begin() + 0x100, 64, 0x5A); // another user's firmware
    KeepCrc32(forged, crc, 0x200);
    ASSERT_EQ(GetCrc32(forged.data(), static_cast<uint32_t>(forged.size())), crc);
    ASSERT_EQ(forged.size(), FileBytes(cut.backup).size());
    WriteBytes(cut.backup, forged);
    const auto flash = bench.model.Flash();
    const auto erases = bench.model.Stats().flashErases;
    const auto restored =
        RunOnce(bench, cut.backup, "",
                RestoreRequest{
                    .device = bench.device, .backup = cut.backup, .state = bench.home.Locations()});
    EXPECT_EQ(restored.outcome, Outcome::FailedUnchanged);
    EXPECT_NE(restored.message.find("SHA-256"), std::string::npos) << restored.message;
    EXPECT_EQ(bench.model.Stats().flashErases, erases);
    EXPECT_EQ(bench.model.Flash(), flash);
}

// What another user could have written is neither restored nor written into: a backup that
// others may write, and a backup directory of another user's.
TEST(EngineRefusals, ABackupOrItsDirectoryAnotherUserControlsIsRefused) {
    Bench bench;
    const auto image = bench.Image(kNew);
    const auto cut = RunOnce(bench, image, "status opcode=0x25 status=0xE0 count=3 address=0x3000");
    ASSERT_EQ(cut.outcome, Outcome::FailedChanged) << cut.message;
    const auto erases = bench.model.Stats().flashErases;
    ASSERT_EQ(::chmod(cut.backup.c_str(), 0666), 0);
    const auto refused =
        RunOnce(bench, cut.backup, "",
                RestoreRequest{
                    .device = bench.device, .backup = cut.backup, .state = bench.home.Locations()});
    EXPECT_EQ(refused.outcome, Outcome::FailedUnchanged);
    EXPECT_NE(refused.message.find("mode 0666"), std::string::npos) << refused.message;
    EXPECT_EQ(bench.model.Stats().flashErases, erases);
    ASSERT_EQ(::chmod(cut.backup.c_str(), 0600), 0);

    if (::geteuid() == 0) {
        const auto theirs = bench.home.Path("theirs");
        std::filesystem::create_directory(theirs);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        UpdateRequest request;
        request.backup = BackupMode::ToPath;
        request.backupPath = (theirs / "flash.bin").string();
        const auto into = RunOnce(bench, image, "", request);
        EXPECT_EQ(into.outcome, Outcome::FailedUnchanged);
        EXPECT_NE(into.message.find("belongs to user 65534"), std::string::npos) << into.message;
        EXPECT_FALSE(std::filesystem::exists(theirs / "flash.bin"));
        EXPECT_EQ(bench.model.Stats().flashErases, erases);
    }
}

TEST(EngineRefusals, NothingIsErasedWhenTheUpdateWouldBeWrongOrUnrecorded) {
    struct Case {
        const char* what;
        uint32_t imageSize;
        bool stateUsable;
        Recording recording;
        Outcome outcome;
        const char* says; // part of the message or warning
    };
    const Case cases[] = {
        {"an image of one byte", 1, true, Recording::Required, Outcome::FailedUnchanged,
         "holds no firmware"},
        {"an image of the table alone", 128, true, Recording::Required, Outcome::FailedUnchanged,
         "129 to 61440 bytes"},
        {"one byte beyond the table", 129, true, Recording::Required, Outcome::Success, ""},
        {"a state directory that cannot be written", kRegion, false, Recording::Required,
         Outcome::FailedUnchanged, "give --no-record"},
        {"the same, with the record skipped on purpose", kRegion, false, Recording::Skip,
         Outcome::Success, "is not recorded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bench bench;
        const auto image = bench.Image(kNew, c.imageSize);
        UpdateRequest request;
        if (!c.stateUsable) {
            // A file where the state directory should be: nothing can be created below it.
            const auto blocker = bench.home.Path("not-a-directory");
            std::ofstream(blocker) << "x";
            request.state = {.user = blocker / "vtxflash", .machine = blocker / "system"};
        }
        request.backup = BackupMode::None;
        request.recording = c.recording;
        const auto report = RunOnce(bench, image, "", request);
        EXPECT_EQ(report.outcome, c.outcome) << report.message;
        if (c.outcome == Outcome::FailedUnchanged) {
            EXPECT_EQ(bench.model.Flash(), bench.old) << "nothing was erased";
            EXPECT_EQ(bench.model.Stats().flashErases, 0U);
        }
        const std::string said = cli::Headline(report) + Words(report.notices);
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
    }
}

} // namespace
} // namespace vtx
