// The update engine in-process, on bridges emulated in this process and reached through the same
// device seam the shells use: the update end to end, a stop after a given sector (the report and
// the flash agree sector by sector), progress, the lease, the backup, the plain writer's lines,
// the flash-size rule, and updates running on other threads.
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

// Follows one job through its whole life: Prepare, Backup, Apply, then its destruction. Each stage
// is checked before the next begins, because the later expectations rest on the earlier ones: the
// report must name the backup taken here, and the lease can only be free again once the job is
// gone.
TEST(EngineInProcess, UpdatesRecordsAndReportsVersionsBackupAndProgress) {
    Bench bench;
    const auto image = bench.Image(kNew);
    // Prepare hands back either an error or an owning pointer to the job, hence the double
    // dereference below. The reference job is good only until prepared->reset() near the end of
    // the test; nothing may use it after that.
    auto prepared = UpdateJob::Prepare(bench.devices, bench.Request(image));
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    UpdateJob& job = **prepared;
    EXPECT_EQ(job.Plan().currentVersion, "010000000001");
    EXPECT_EQ(job.Plan().sectors.size(), kRegion / kSector);
    EXPECT_EQ(bench.model.Stats().flashErases, 0U) << "preparing changes nothing";

    const auto backup = job.Backup();
    ASSERT_TRUE(backup.has_value()) << backup.error().message;
    EXPECT_EQ(FileBytes(*backup),
              std::vector<uint8_t>(bench.old.begin(), bench.old.begin() + kRegion));
    // The flash backed up is this user's alone: the file 0600, in a directory of 0700.
    namespace fs = std::filesystem;
    EXPECT_EQ(fs::status(*backup).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(fs::path(*backup).parent_path()).permissions() & fs::perms::all,
              fs::perms::owner_all);

    std::vector<double> seen;
    // Starts true and can only fall to false, so one free moment during the write is enough to
    // fail. On its own it would also pass if the callback never ran; the check that seen is not
    // empty rules that out.
    bool leaseHeld = true;
    const UpdateReport report = job.Apply({}, [&](const FlashProgress& progress) {
        seen.push_back(progress.percent);
        // Another job on the same device is refused for as long as this one runs.
        auto opened = bench.devices.Open(bench.device);
        // A failing ASSERT inside the lambda leaves only the lambda, not the test: the update goes
        // on and the failure is still recorded.
        ASSERT_TRUE(opened.has_value());
        // Asks for the weaker, shared mode on purpose: a refusal here shows that the job does not
        // merely share the device with other readers.
        auto other = DeviceLease::Acquire(*(*opened)->Reader, job.Identity(), bench.device,
                                          LeaseMode::Shared);
        // The order of the operands matters: error() may be read only once other is known to hold
        // no value. A refusal for another reason than Busy counts as a failure too.
        leaseHeld = leaseHeld && !other && other.error().kind == ErrorKind::Busy;
    });
    EXPECT_EQ(report.outcome, Outcome::Success) << report.message;
    EXPECT_TRUE(leaseHeld) << "the lease was free while the flash was written";
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::ranges::is_sorted(seen)) << "progress never goes back";
    EXPECT_EQ(seen.back(), 100.0);
    EXPECT_EQ(report.versionBefore, "010000000001");
    EXPECT_EQ(report.versionAfter, "020000000002");
    EXPECT_EQ(report.backup, *backup);
    EXPECT_TRUE(report.untouched.empty());
    EXPECT_FALSE(report.brokenSector.has_value());
    // One erase for each sector of the region, so no sector is erased twice and none is left out.
    EXPECT_EQ(report.counts.erases, kRegion / kSector);
    EXPECT_EQ(report.counts.reads, kRegion / 128)
        << "the read-back of the change, not the read before";
    const auto flash = bench.model.Flash();
    EXPECT_TRUE(std::equal(flash.begin(), flash.begin() + kRegion, bench.Target(kNew).begin()));
    // Everything behind the region must still be the old flash, which a comparison of the region
    // alone would not show.
    EXPECT_TRUE(std::equal(flash.begin() + kRegion, flash.end(), bench.old.begin() + kRegion));

    // Opens the history anew from its location, so the record is checked as a later run would find
    // it, not as the job holds it.
    auto history = History::Open(bench.home.Locations());
    ASSERT_TRUE(history.has_value());
    const auto records = history->Records();
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 1U);
    EXPECT_EQ(records->front().result, OutcomeToken(Outcome::Success));
    EXPECT_EQ(records->front().versionBefore, "010000000001");
    EXPECT_EQ(records->front().versionAfter, "020000000002");

    // Destroys the job while the test is still running, since the lease lasts as long as the job
    // and not just as long as Apply. From here on job dangles.
    prepared->reset();
    auto after = bench.devices.Open(bench.device);
    ASSERT_TRUE(after.has_value());
    // Exclusive this time: it can only be granted if no holder is left, not even a shared one.
    EXPECT_TRUE(DeviceLease::Acquire(*(*after)->Reader, *bench.devices.Identity(bench.device),
                                     bench.device, LeaseMode::Exclusive)
                    .has_value())
        << "the lease ends with the job";
    // Checked last so that it covers what the bridge model noted over the whole test, the lease
    // probes included.
    EXPECT_TRUE(bench.model.Stats().violations.empty());
}

// A bridge whose acknowledgement sector lags behind by a few polls after every packet is
// updated exact, with its versions read right before and after.
TEST(EngineInProcess, ALaggingBridgeIsUpdatedExact) {
    for (const uint32_t lag : {1U, 3U, 6U}) {
        SCOPED_TRACE("lag " + std::to_string(lag));
        emu::BridgeConfig config;
        config.answerLagPolls = lag;
        // A fresh bench for each lag: the flash of the pass before already holds the new version,
        // and the check for the old version would fail on it.
        Bench bench(config);
        const auto image = bench.Image(kNew);
        auto prepared = UpdateJob::Prepare(bench.devices, bench.Request(image));
        ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
        EXPECT_EQ((*prepared)->Plan().currentVersion, "010000000001");
        const UpdateReport report = (*prepared)->Apply({}, {});
        EXPECT_EQ(report.outcome, Outcome::Success) << report.message;
        EXPECT_EQ(report.versionBefore, "010000000001");
        EXPECT_EQ(report.versionAfter, "020000000002");
        const auto flash = bench.model.Flash();
        EXPECT_TRUE(std::equal(flash.begin(), flash.begin() + kRegion, bench.Target(kNew).begin()));
        EXPECT_TRUE(std::equal(flash.begin() + kRegion, flash.end(), bench.old.begin() + kRegion));
        EXPECT_TRUE(bench.model.Stats().violations.empty());
    }
}

// Unmounts the small file system a test made, whatever the test's end.
struct SmallFileSystem {
    // A failed mount does not throw but leaves mounted false, so the test must check that member
    // before it relies on the 1 MiB limit. Without the check, a fill loop would run into the real
    // disk.
    explicit SmallFileSystem(const std::filesystem::path& at) : path(at) {
        std::filesystem::create_directories(at);
        mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    // Unmounts only what the constructor mounted. MNT_DETACH takes the mount out of the tree at
    // once even if a file on it is still open, where a plain unmount would fail as busy.
    ~SmallFileSystem() {
        if (mounted) {
            (void)::umount2(path.c_str(), MNT_DETACH);
        }
    }
    // A copy would unmount the same path a second time when it is destroyed, so there is exactly
    // one owner for each mount.
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    std::filesystem::path path;
    bool mounted = false;
};

// A history that fills up mid-update stops the update before its next sector, and the report
// says so: nobody asked for that stop.
TEST(EngineInProcess, AHistoryThatCannotBeWrittenStopsTheUpdateAndSaysWhy) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting the small file system needs root";
    }
    Bench bench;
    const auto image = bench.Image(kNew);
    // Declared after bench and before the job, so destruction runs the right way round: first the
    // job, then the mount, then the bench whose home contains the mount point.
    const SmallFileSystem small(bench.home.Path("small"));
    ASSERT_TRUE(small.mounted) << std::strerror(errno);
    UpdateRequest request = bench.Request(image);
    // Both the user's history and the machine's record go to the small file system, so filling it
    // hits the two at once; the checks at the end expect a failure from each.
    request.state = {.user = small.path / "vtxflash", .machine = small.path / "system"};
    request.backup = BackupMode::None;
    auto prepared = UpdateJob::Prepare(bench.devices, request);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    bool filled = false;
    const UpdateReport report = (*prepared)->Apply({}, [&](const FlashProgress& progress) {
        // Fills the disk once, and only from a progress report of Apply, when the job has already
        // been prepared. Filled any earlier, the update might not start at all, and the stop in
        // the middle would go untested.
        if (!filled && progress.percent > 30.0) {
            filled = true;
            std::ofstream fill(small.path / "fill", std::ios::binary);
            const std::vector<char> block(4096, 'x');
            // The stream turns false on the first write that fails, which ends the loop when the
            // disk is full. At 4096 bytes a block, 1 MiB holds at most 256 of them, less what the
            // history already takes.
            while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) {
            }
        }
    });
    // Without this, an update that never got past 30 percent would be judged as if the disk had
    // been full.
    ASSERT_TRUE(filled);
    // The outcome is the same as for a stop that was asked for; only historyStopped and the
    // wording of the headline tell the two apart, so both are checked.
    EXPECT_EQ(report.outcome, Outcome::Interrupted) << report.message;
    EXPECT_TRUE(report.historyStopped);
    const std::string words = cli::Headline(report);
    EXPECT_EQ(words.find("on request"), std::string::npos) << words;
    EXPECT_NE(words.find("could not be written to the history"), std::string::npos) << words;
    // The machine's record, on the same full disk, failed too: said, never silent.
    EXPECT_TRUE(std::ranges::any_of(report.notices, [](const UpdateNotice& notice) {
        return notice.kind == UpdateNotice::Kind::NotInMachineRecord &&
               notice.detail.starts_with("writing it failed");
    })) << Words(report.notices);
}

// The read in Prepare is the first part of the job's one percent: Apply goes on from there and
// never back, to exactly 100, with either writer and whatever share of the region changes.
TEST(EngineInProcess, TheJobsOnePercentRisesOnceFromTheReadToTheEnd) {
    struct Case {
        const char* what;
        Writer writer;
        uint32_t imageSize;
    };
    for (const Case& c : {Case{"planned, every sector", Writer::Planned, kRegion},
                          Case{"planned, one sector", Writer::Planned, kSector},
                          Case{"plain writer", Writer::Plain, kRegion}}) {
        SCOPED_TRACE(c.what);
        Bench bench;
        UpdateRequest request = bench.Request(bench.Image(kNew, c.imageSize));
        request.writer = c.writer;
        std::vector<double> seen;
        // The same callback goes to Prepare and to Apply, so seen is one series across both. That
        // lets the sort check below also cover the step from the last report of the read to the
        // first of the write.
        const auto record = [&seen](const FlashProgress& progress) {
            seen.push_back(progress.percent);
        };
        auto prepared = UpdateJob::Prepare(bench.devices, request, record);
        ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
        // Marks where the reports of Prepare end. The later check that seen has grown beyond it
        // proves that Apply reported something of its own.
        const size_t read = seen.size();
        ASSERT_GT(read, 0U);
        EXPECT_GT(seen.back(), 0.0);
        EXPECT_LT(seen.back(), 100.0) << "the read is only the first part";
        // The job itself remembers how far the read has brought it, and this must equal the last
        // value reported to the caller.
        EXPECT_EQ((*prepared)->Percent(), seen.back());
        const UpdateReport report = (*prepared)->Apply({}, record);
        // The plain writer does not read back what it wrote, so Unverified is its good ending
        // here, not a failure.
        EXPECT_EQ(report.outcome,
                  c.writer == Writer::Plain ? Outcome::Unverified : Outcome::Success)
            << report.message;
        ASSERT_GT(seen.size(), read);
        EXPECT_TRUE(std::ranges::is_sorted(seen)) << "never back, also where the write begins";
        EXPECT_EQ(seen.back(), 100.0);
    }
}

// The stop is requested from within the flash change itself, so it reliably falls in the middle of
// a chosen sector, without timing. With stopAt 5, sector 5 is still finished, six sectors are
// completed and the rest keep their old content.
TEST(EngineInProcess, AStopAfterSectorNLeavesExactlyWhatTheReportStates) {
    for (const uint32_t stopAt : {0U, 5U, 13U, 14U}) {
        SCOPED_TRACE("stop requested while sector " + std::to_string(stopAt) + " is written");
        Bench bench;
        auto prepared = UpdateJob::Prepare(bench.devices, bench.Request(bench.Image(kNew)));
        ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
        ASSERT_TRUE((*prepared)->Backup().has_value());
        std::stop_source stop;
        bench.model.OnFlashChange([&](uint32_t offset, std::span<const uint8_t>) {
            // Matches only a change that begins at the first byte of the chosen sector. Should
            // more than one change start there, the repeated request does no harm: a stop source
            // ignores all but the first.
            if (offset == stopAt * kSector) {
                stop.request_stop();
            }
        });
        const UpdateReport report = (*prepared)->Apply(stop.get_token(), {});
        const auto flash = bench.model.Flash();
        const auto target = bench.Target(kNew);

        // A stop during the final sector finds nothing left to skip: that sector is finished like
        // any other, so the update is complete and counts as Success.
        const bool last = stopAt + 1 == kRegion / kSector;
        EXPECT_EQ(report.outcome, last ? Outcome::Success : Outcome::Interrupted);
        ASSERT_EQ(report.completed.size(), stopAt + 1) << "the sector being written is finished";
        EXPECT_FALSE(report.brokenSector.has_value());
        // With no broken sector, the two lists together must account for the whole region; a
        // sector missing from both would escape the loops below.
        EXPECT_EQ(report.completed.size() + report.untouched.size(), kRegion / kSector);
        for (uint32_t sector : report.completed) {
            EXPECT_TRUE(bench.SectorIs(flash, target, sector)) << "completed " << sector;
        }
        for (uint32_t sector : report.untouched) {
            EXPECT_TRUE(bench.SectorIs(flash, bench.old, sector)) << "untouched " << sector;
        }
        EXPECT_EQ(cli::FlashState(report).empty(), last);
        // Looks the bridge up in the history as a later run would, so this tests what was recorded
        // and not just what the report says.
        const auto known = UnfinishedOn(bench.devices, bench.home.Locations(), bench.device);
        EXPECT_EQ(known.unfinished.has_value(), !last) << "an interrupted update stays on record";
        EXPECT_TRUE(known.unchecked.empty()) << known.unchecked;
    }
}

// The plain writer through the engine prints what it always printed, byte for byte.
TEST(EngineInProcess, PlainWriterKeepsItsConsoleLines) {
    Bench bench;
    // 8192 bytes make exactly two sectors, the size the expected console lines are written for.
    const auto image = bench.Image(kNew, 8192);
    auto request = bench.Request(image);
    request.writer = Writer::Plain;
    auto prepared = UpdateJob::Prepare(bench.devices, request);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    std::vector<double> seen;
    // Capture starts only after Prepare, so that the text begins with the writer's own lines.
    ConsoleCapture console;
    const auto report = (*prepared)->Apply(
        {}, [&](const FlashProgress& progress) { seen.push_back(progress.percent); });
    EXPECT_EQ(report.outcome, Outcome::Unverified) << "it reads nothing back: " << report.message;
    EXPECT_FALSE(report.verified);
    const std::string expected = test::PlainWriterLinesForTwoSectors(image);
    // Compares only as many characters as are expected: the writer's lines must come first and be
    // exact, while anything printed after them is left open.
    EXPECT_EQ(console.Text().substr(0, expected.size()), expected);
    // The writer's own steps (half, then all) on the rest of the job's percent after the read.
    const double read = (*prepared)->Percent();
    ASSERT_EQ(seen.size(), 2U);
    // The writer's 50 percent is scaled into what remains after the read. If the read ended at 20,
    // the remaining 80 are halved to 40 and the report is 60.
    EXPECT_DOUBLE_EQ(seen[0], read + 50.0 * (100.0 - read) / 100.0);
    EXPECT_EQ(seen[1], 100.0);
    const auto stats = bench.model.Stats();
    // 8192 bytes are 2 sectors of 4096 and 64 chunks of 128, which gives the two counts.
    EXPECT_EQ(stats.commandsByOpcode.at(0x23), 2U);
    EXPECT_EQ(stats.commandsByOpcode.at(0x25), 64U) << "every chunk, erased or not, is written";
}

// Builds an answer that is zero except for the size, stored high byte first in bytes 18 and 19.
// For example 263 is 0x0107, so byte 18 becomes 1 and byte 19 becomes 7.
std::optional<CapabilitiesAnswer> FlashKiB(uint16_t kib) {
    CapabilitiesAnswer answer{};
    answer[18] = static_cast<uint8_t>(kib >> 8U);
    answer[19] = static_cast<uint8_t>(kib & 0xFFU);
    return answer;
}

TEST(FlashSizeRule, OnlyABelievedSizeTooSmallForTheLargeRegionRefuses) {
    enum class Verdict : uint8_t { Proceed, Warn, Refuse };
    const auto verdictOf = [](const FlashSizeCheck& check) {
        // The check has three results in two layers: an error refuses, a value holding a text
        // warns, and an empty value proceeds. The error must be ruled out first, as only then may
        // check be dereferenced.
        return !check ? Verdict::Refuse : *check ? Verdict::Warn : Verdict::Proceed;
    };
    struct Case {
        const char* what;
        std::optional<CapabilitiesAnswer> answer;
        Verdict normal;
        Verdict large;
    };
    // A size is believed if it is a power of two from 32 KiB to 16 MiB, both ends included: 16 *
    // 1024 KiB still counts, 0x8000 KiB is 32 MiB and does not. A size not believed warns for the
    // large region; a believed one refuses at 64 KiB and passes at 128. The normal region proceeds
    // in every row.
    const Case cases[] = {
        {"not answered, refused or without data", std::nullopt, Verdict::Proceed, Verdict::Warn},
        {"all zero", CapabilitiesAnswer{}, Verdict::Proceed, Verdict::Warn},
        {"not a power of two", FlashKiB(263), Verdict::Proceed, Verdict::Warn},
        {"below 32 KiB", FlashKiB(16), Verdict::Proceed, Verdict::Warn},
        {"above 16 MiB", FlashKiB(0x8000), Verdict::Proceed, Verdict::Warn},
        {"plausible and large enough", FlashKiB(128), Verdict::Proceed, Verdict::Proceed},
        {"plausible, just large enough", FlashKiB(16 * 1024), Verdict::Proceed, Verdict::Proceed},
        {"plausible and too small", FlashKiB(64), Verdict::Proceed, Verdict::Refuse},
        {"plausible, smaller than any region", FlashKiB(32), Verdict::Proceed, Verdict::Refuse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto normal = CheckFlashSize(c.answer, ImageRegion::Normal, "/dev/sdx");
        const auto large = CheckFlashSize(c.answer, ImageRegion::Large, "/dev/sdx");
        EXPECT_EQ(verdictOf(normal), c.normal);
        EXPECT_EQ(verdictOf(large), c.large);
        if (!large) {
            const std::string& text = large.error().message;
            EXPECT_NE(text.find("does not fit the bridge's flash"), std::string::npos) << text;
            EXPECT_EQ(text.find("--large"), std::string::npos)
                << "the engine names no flag: " << text;
            EXPECT_EQ(large.error().remedy, Remedy::StateFlashSize);
        } else if (*large) {
            EXPECT_NE((*large)->find("could not be confirmed"), std::string::npos) << **large;
        }
    }
}

// The same rule on a bridge whose capabilities answer has another layout, or is refused.
TEST(FlashSizeRule, ABridgeOfAnotherLayoutIsUpdated) {
    struct Case {
        const char* what;
        emu::CapabilitiesLayout layout;
        std::string faults;
        ImageRegion region;
        bool updated;
        const char* warning; // part of the warning given, "" for none
    };
    const Case cases[] = {
        {"other layout, normal region", emu::CapabilitiesLayout::Other, "", ImageRegion::Normal,
         true, ""},
        {"capabilities refused, normal region", emu::CapabilitiesLayout::FlashKiBAt18,
         "status opcode=0x11 status=0xE0 count=99", ImageRegion::Normal, true, ""},
        {"capabilities refused, large region", emu::CapabilitiesLayout::FlashKiBAt18,
         "status opcode=0x11 status=0xE0 count=99", ImageRegion::Large, true,
         "could not be confirmed"},
        {"believed size, large region fits", emu::CapabilitiesLayout::FlashKiBAt18, "",
         ImageRegion::Large, true, ""},
        {"other layout read as 32 KiB, large region", emu::CapabilitiesLayout::Other, "",
         ImageRegion::Large, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        emu::BridgeConfig config;
        config.capabilities = c.layout;
        // An empty text stands for no faults. value() throws on a fault line that cannot be
        // parsed, so a mistyped case fails instead of running without its fault.
        config.faults = emu::ParseFaults(c.faults).value();
        Bench bench(config);
        auto request = bench.Request(bench.Image(kNew));
        request.region = c.region;
        auto prepared = UpdateJob::Prepare(bench.devices, request);
        ASSERT_EQ(prepared.has_value(), c.updated) << (prepared ? "" : prepared.error().message);
        // Taken before Backup and Apply, so the counts show what Prepare alone sent to the bridge.
        const auto stats = bench.model.Stats();
        // Uses find and not at, because for the normal region the opcode is expected to be missing
        // from the map, and at would throw.
        const auto asked = stats.commandsByOpcode.find(0x11);
        EXPECT_EQ(asked != stats.commandsByOpcode.end(), c.region == ImageRegion::Large)
            << "the flash size is asked only for the large region";
        // A refused case ends here: there is no job to apply, and the flash must not have been
        // erased.
        if (!c.updated) {
            EXPECT_EQ(prepared.error().kind, ErrorKind::Usage);
            EXPECT_EQ(stats.flashErases, 0U);
            continue;
        }
        const std::string notices = Words((*prepared)->Plan().notices);
        // The empty text needs a branch of its own: searching for it would succeed in any string,
        // so it could never show that a warning is absent.
        if (std::string(c.warning).empty()) {
            EXPECT_EQ(notices.find("could not be confirmed"), std::string::npos) << notices;
        } else {
            EXPECT_NE(notices.find(c.warning), std::string::npos) << notices;
        }
        ASSERT_TRUE((*prepared)->Backup().has_value());
        const auto report = (*prepared)->Apply({}, {});
        EXPECT_EQ(report.outcome, Outcome::Success) << report.message;
        EXPECT_EQ(report.versionAfter, "020000000002");
    }
}

// The error must come out of Prepare itself, with the system's error number and the name that was
// asked for. The bench's own bridge must see no read, so the engine has not turned to another
// device instead.
TEST(EngineInProcess, ADeviceThatCannotBeOpenedIsAnErrorAtOnce) {
    Bench bench;
    auto request = bench.Request(bench.Image(kNew));
    request.device = "bridge9";
    const auto prepared = UpdateJob::Prepare(bench.devices, request);
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().kind, ErrorKind::Device);
    EXPECT_EQ(prepared.error().errnum, ENOENT);
    EXPECT_NE(prepared.error().message.find("bridge9"), std::string::npos);
    EXPECT_EQ(bench.model.Stats().reads, 0U);
}

// A stop from another thread, as a shell's signal or window gives it, while the job runs on its
// own thread and reports progress there.
TEST(EngineInProcess, ConcurrentStopFromAnotherThreadEndsAfterAWholeSector) {
    Bench bench;
    auto prepared = UpdateJob::Prepare(bench.devices, bench.Request(bench.Image(kNew)));
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    ASSERT_TRUE((*prepared)->Backup().has_value());
    // Atomic because the callback writes it on the worker's thread while this thread polls it.
    std::atomic<double> progress{0.0};
    UpdateReport report;
    // jthread passes its own stop token to the lambda, so request_stop on the worker reaches Apply
    // directly.
    std::jthread worker([&](std::stop_token stop) {
        report = (*prepared)->Apply(stop, [&](const FlashProgress& p) { progress = p.percent; });
    });
    while (progress.load() < 30.0) {
        std::this_thread::yield();
    }
    worker.request_stop();
    // Joins before report is read: the worker assigns it when Apply returns, and reading it
    // earlier would be a data race.
    worker.join();
    EXPECT_EQ(report.outcome, Outcome::Interrupted);
    EXPECT_FALSE(report.brokenSector.has_value());
    const auto flash = bench.model.Flash();
    const auto target = bench.Target(kNew);
    // No number of completed sectors is expected, since it depends on the timing of the threads
    // where the stop lands. What must hold for any landing point is that each listed sector
    // matches its list.
    for (uint32_t sector : report.completed) {
        EXPECT_TRUE(bench.SectorIs(flash, target, sector));
    }
    for (uint32_t sector : report.untouched) {
        EXPECT_TRUE(bench.SectorIs(flash, bench.old, sector));
    }
}

// Two bridges updated at once, each job on its own thread with its own lease and context, sharing
// the history, the console and the warnings.
TEST(EngineInProcess, ParallelUpdatesOfTwoBridges) {
    Bench first;
    emu::BridgeModel secondModel(emu::BridgeConfig{});
    secondModel.LoadFlash(emu::FactoryFlash(kOld, 128 * 1024));
    // Attached to the first bench's devices, so both jobs use the same device seam and the same
    // history location.
    first.devices.Attach("bridge1", secondModel);
    const auto image = first.Image(kNew);
    std::array<UpdateReport, 2> reports;
    {
        // The block exists for its end: the jthread destructors join both workers there, so the
        // reports are complete before the loop below reads them.
        std::array<std::jthread, 2> workers;
        for (size_t i = 0; i < workers.size(); ++i) {
            // The index is captured by value because the loop changes it while the threads start.
            // The rest is shared by reference; each thread writes only its own element of reports,
            // so these need no lock.
            workers[i] = std::jthread([&, i] {
                auto request = first.Request(image);
                request.device = i == 0 ? "bridge0" : "bridge1";
                auto job = UpdateJob::Prepare(first.devices, request);
                if (!job) {
                    // A failed Prepare is carried out through the report, so the main thread's
                    // check of the outcome fails and prints the reason.
                    reports[i].message = job.error().message;
                    reports[i].outcome = Outcome::FailedUnchanged;
                    return;
                }
                reports[i] = (*job)->Apply({}, {});
            });
        }
    }
    for (const auto& report : reports) {
        EXPECT_EQ(report.outcome, Outcome::Success) << report.message;
        EXPECT_EQ(report.versionAfter, "020000000002");
    }
    const auto target = first.Target(kNew);
    for (const auto* model : {&first.model, &secondModel}) {
        const auto flash = model->Flash();
        EXPECT_TRUE(std::equal(flash.begin(), flash.begin() + kRegion, target.begin()));
    }
    // Read only after both threads have ended. Just the number of records is checked, as either
    // job may finish first.
    const auto records = History::Open(first.home.Locations())->Records();
    ASSERT_TRUE(records.has_value());
    EXPECT_EQ(records->size(), 2U) << "neither run lost the other's record";
}

} // namespace
} // namespace vtx
