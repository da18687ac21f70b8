// update, verify and backup: the dialogue, progress and output around the update engine.
#include "cli/bridge_journal.hpp"
#include "cli/commands.hpp"
#include "cli/critical_section.hpp"
#include "cli/device.hpp"
#include "cli/fleet.hpp"
#include "cli/update_common.hpp"
#include "cli/words.hpp"

#include "base/try.hpp"
#include "cli/progress_display.hpp"

#include "discovery/discovery.hpp"
#include "firmware/firmware.hpp"
#include "update/bridge_match.hpp"
#include "update/device.hpp"
#include "update/engine.hpp"

#include "update/json_text.hpp"
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <unistd.h>

namespace vtx::cli {

namespace {

// For a read that is the whole job (verify, backup): the share of chunks read, 0 to 100.
ProgressCallback ReadShare(uint32_t regionBytes, std::function<void(double)> show) {
    // The count lives in the callback itself, hence mutable, and each callback in the reading
    // phase counts as one chunk. With 200 chunks the 50th such call shows 25. Dividing as doubles
    // keeps the fractions; callbacks of other phases leave the count alone.
    return [show = std::move(show), chunks = static_cast<double>(regionBytes / kChunkSize),
            read = 0.0](const FlashProgress& progress) mutable {
        if (progress.phase == UpdatePhase::Reading) {
            show(++read / chunks * 100.0);
        }
    };
}

} // namespace

namespace {

// A progress callback that shows the share of chunks read: reading is the whole work of a read.
ProgressCallback ReadProgress(ProgressDisplay& display, uint32_t regionBytes) {
    // The display is captured by reference and has to outlive the callback.
    return ReadShare(regionBytes, [&display](double percent) { display.Update(percent); });
}

std::string Question(const UpdateJob& job) {
    const UpdatePlan& plan = job.Plan();
    const UpdateRequest& request = job.Request();
    // The plan's sector list feeds both wordings. The planned writer also names the region's
    // total, so the user sees how much stays untouched, and mentions the read-back only when
    // verification is on.
    const std::string changes =
        request.writer == Writer::Plain
            ? fmt::format("erase and rewrite every sector ({}) with the plain writer, no verify",
                          SectorRanges(plan.sectors))
            : fmt::format("erase and rewrite {} of {} sectors ({}){}", plan.sectors.size(),
                          plan.regionSectors, SectorRanges(plan.sectors),
                          request.verify == Verification::On ? ", then read them back" : "");
    // Stays empty unless the image is shorter than the region. Otherwise it is a full line ending
    // in a newline, so it fits directly before "Continue?". The range shown is inclusive: for a
    // region of 262144 bytes the last kept byte is 262143.
    std::string kept;
    if (const auto& shortImage = plan.shortImage) {
        kept = fmt::format("  short image:     it holds {} of the region's {} bytes; {}-{} keeps "
                           "its old contents\n",
                           shortImage->bytes, shortImage->regionBytes, Hex(shortImage->keptFrom),
                           Hex(shortImage->regionBytes - 1));
    }
    return fmt::format("Update the firmware of the bridge on {}\n"
                       "  current version: {}\n"
                       "  image:           {} ({} bytes, CRC-32 {})\n"
                       "  changes:         {}; the configuration table {}\n"
                       "{}Continue?",
                       plan.device, plan.currentVersion, plan.image.path, plan.image.bytes.size(),
                       plan.image.crc32, changes,
                       request.config == ConfigTable::KeepBridges ? "of the bridge is kept"
                                                                  : "is taken from the image",
                       kept);
}

} // namespace

namespace {

int ReportUpdate(Session& session, const UpdateReport& report) {
    const auto code = static_cast<ExitCode>(OutcomeExitCode(report.outcome));
    // Any other code goes out through Fail, with the outcome fields attached as data. When there
    // is no flash state to describe, the next-step words are dropped along with it and the detail
    // stays empty.
    if (code != kExitSuccess) {
        const std::string state = FlashState(report);
        return session.Fail(Failure{code, Headline(report),
                                    state.empty() ? "" : state + "\n" + NextStepWords(report),
                                    OutcomeJsonOf(report)});
    }
    // An update that found nothing to write also succeeds; the session is told of a changed flash
    // only if at least one sector was written.
    if (!report.completed.empty()) {
        session.FlashChanged();
    }
    session.Log(fmt::format("outcome: {}, {} sectors written, version {} -> {}",
                            OutcomeToken(report.outcome), report.completed.size(),
                            report.versionBefore, report.versionAfter));
    if (session.Opts().json) {
        nlohmann::json json{{"device", report.device},
                            {"result", OutcomeToken(report.outcome)},
                            {"sectors_written", report.completed.size()},
                            {"erases", report.counts.erases},
                            {"writes", report.counts.writes},
                            {"reads", report.counts.reads},
                            {"version", report.versionAfter}};
        // Merges the shared outcome fields into the object. None of their keys matches one above,
        // so nothing is overwritten; "result" and "outcome" carry the same token, as "version" and
        // "version_after" carry the same version.
        json.update(OutcomeJsonOf(report));
        session.Result(DumpJson(json) + "\n");
    } else {
        session.Result(Headline(report) + "\n");
    }
    return session.Finish(kExitSuccess);
}

// What the backup line adds after an earlier unfinished update of the bridge.
std::string BackupNote(const UpdatePlan& plan) {
    const auto& earlier = plan.earlierUnfinished;
    if (!earlier) {
        return "";
    }
    // Tested before the restore backup, because the two notes below state as fact that the backup
    // holds a mix, which cannot be said when that could not be checked.
    if (!plan.earlierUnchecked.empty()) {
        return " (whether it holds a mix an earlier update left cannot be checked, so it is not "
               "offered as a restore point)";
    }
    return earlier->restoreBackup.empty()
               ? " (it holds the mix the earlier update left; no backup from before that update "
                 "exists)"
               : " (it holds the mix the earlier update left; the one to restore stays " +
                     earlier->restoreBackup + ")";
}

// The update of one bridge: one bar, the question on the terminal, the notes and the backup line.
class SingleShell final : public RunShell {
  public:
    // Keeps references to all four arguments, so they have to outlive the shell; UpdateWith
    // declares the request and the display ahead of it for that reason.
    SingleShell(Session& session, const Options& options, const UpdateRequest& request,
                ProgressDisplay& display)
        : session_(session), options_(options), request_(request), display_(display) {}

    void Progress(size_t /*member*/, Stage stage, double percent) override {
        if (stage != Stage::BackingUp) {
            display_.Update(percent);
        }
    }
    void Prepared(size_t /*member*/, const UpdatePlan& plan) override {
        display_.Finish();
        plan_ = &plan;
        for (const auto& notice : OtherBridgeNotices(options_.device, plan.otherBridges)) {
            session_.Notice("note: " + Words(notice));
        }
        if (plan.earlierUnfinished) {
            session_.Warning(Words(
                EarlierUpdateOf(options_.device, *plan.earlierUnfinished, plan.earlierUnchecked)));
        }
        session_.Notices(plan.notices);
    }
    bool Confirm(const std::vector<const UpdateJob*>& changing) override {
        return options_.yes || ::isatty(STDIN_FILENO) == 0 ||
               AskOnTerminal(Question(*changing.front()));
    }
    std::stop_token BeginChanges(const std::vector<std::string>& devices) override {
        // From the first erase on, a stop signal ends the work only where the flash is whole.
        critical_.emplace(request_.writer == Writer::Plain ? CriticalSection::Stop::Never
                                                           : CriticalSection::Stop::AfterSector);
        session_.NoteFlashWork(devices.front());
        return critical_->Token();
    }
    void BackedUp(size_t /*member*/, const std::string& path) override {
        if (!path.empty()) {
            display_.Notice("Backup of the flash saved to " + path + BackupNote(*plan_));
        }
        display_.Stage("Writing");
    }
    void EndChanges() override { critical_.reset(); }

  private:
    Session& session_;
    const Options& options_;
    const UpdateRequest& request_;
    ProgressDisplay& display_;
    const UpdatePlan* plan_ = nullptr;
    // Optional because the section must not start with the shell: reading and the question come
    // first, and it is created in BeginChanges.
    std::optional<CriticalSection> critical_;
};

} // namespace

// The update the options ask for: the command's own, or a restore's.
int UpdateWith(Session& session, const Options& options) {
    if (options.all && !options.devices.empty()) {
        return session.Fail(
            Failure{kExitUsage, "--all updates every bridge found; name no device with it", ""});
    }
    if (!options.all && options.devices.empty() && options.device.empty()) {
        return session.Fail(Failure{kExitUsage,
                                    "name the bridge's whole disk (DEVICE IMAGE), several of "
                                    "them, or give --all",
                                    ""});
    }
    if (options.all || options.devices.size() > 1) {
        if (!options.update.backupPath.empty()) {
            return session.Fail(Failure{kExitUsage,
                                        "--backup FILE names one file and this update has "
                                        "several bridges; leave it out (each bridge gets its own "
                                        "backup in the state directory) or give --no-backup",
                                        ""});
        }
        return RunFleetUpdate(session,
                              UpdateRequestFor(options, session.Config(), session.State()));
    }
    const JobRequest job = JobRequestFor(options, session.Config(), session.State());
    const UpdateRequest request = WriteOf(job);
    ProgressDisplay display(session, DisplayMode(options.json, options.quiet));
    SingleShell shell(session, options, request, display);
    display.Stage("Reading");
    const auto began = std::chrono::steady_clock::now();
    std::vector<RunResult> results = RunUpdates(session.Access(), {job}, shell);
    display.Finish();
    const RunResult& result = results.front();
    JournalEnd(session, result, request.image, JournalImageDigests(request.image),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    if (!result.report) {
        const Error error = result.error.value_or(Error{ErrorKind::Internal, 0, "not run"});
        return session.Fail(error.kind == ErrorKind::Cancelled
                                ? Failure{kExitFailedUnchanged, Words(error), ""}
                                : FailureFor(error));
    }
    session.Notices(result.report->notices);
    return ReportUpdate(session, *result.report);
}

int RunUpdate(Session& session) {
    return UpdateWith(session, session.Opts());
}

int RunVerify(Session& session) {
    const Options& options = session.Opts();
    WarnIfUnfinished(session, options.device);
    ProgressDisplay display(session, DisplayMode(options.json, options.quiet));
    display.Stage("Reading");
    const ImageRegion region = Region(options);
    auto verified = VerifyFlash(session.Access(),
                                VerifyRequest{.device = options.device,
                                              .image = options.image,
                                              .region = region,
                                              .oversize = OversizeOf(options),
                                              .config = ConfigOf(options)},
                                ReadProgress(display, RegionSize(region)));
    display.Finish();
    if (!verified) {
        return session.Fail(verified.error());
    }
    const auto& differing = verified->differing;
    if (options.json) {
        session.Result(DumpJson(nlohmann::json{{"device", options.device},
                                               {"match", verified->Matches()},
                                               {"table_erased", verified->tableErased},
                                               {"compared", {0, verified->compared}},
                                               {"differing_sectors", differing}}) +
                       "\n");
    } else if (verified->tableErased) {
        session.Result(fmt::format(
            "{} does NOT hold {}: its configuration table (bytes 0-127) reads as erased (all "
            "0xFF){}; write back a backup from before it was lost: vtxflash restore {} BACKUP\n",
            options.device, options.image,
            differing.empty() ? ", though every other byte matches"
                              : "; sectors " + SectorRanges(differing) + " differ too",
            ShellQuote(options.device)));
    } else if (differing.empty()) {
        // What was compared: a short image says nothing of the region beyond it.
        const uint32_t regionBytes = RegionSize(region);
        session.Result(
            verified->compared < regionBytes
                ? fmt::format("{} holds {}: every byte of 0x0-{} matches (the image's sectors); "
                              "{}-{} was not compared.\n",
                              options.device, options.image, Hex(verified->compared - 1),
                              Hex(verified->compared), Hex(regionBytes - 1))
                : fmt::format("{} holds {}: every byte matches.\n", options.device, options.image));
    } else {
        session.Result(fmt::format("{} does NOT hold {}: sectors {} differ.\n", options.device,
                                   options.image, SectorRanges(differing)));
    }
    return session.Finish(verified->Matches() ? kExitSuccess : kExitVerifyMismatch);
}

int RunBackup(Session& session) {
    const Options& options = session.Opts();
    WarnIfUnfinished(session, options.device);
    ProgressDisplay display(session, DisplayMode(options.json, options.quiet));
    display.Stage("Reading");
    auto saved = BackupFlash(session.Access(), options.device, options.image, Region(options),
                             [&display](double percent) { display.Update(percent); });
    display.Finish();
    if (!saved) {
        return session.Fail(saved.error());
    }
    if (options.json) {
        session.Result(DumpJson(nlohmann::json{{"device", options.device},
                                               {"file", options.image},
                                               {"bytes", *saved}}) +
                       "\n");
    } else {
        session.Result(fmt::format("Saved {} bytes of the flash of {} to {}\n", *saved,
                                   options.device, options.image));
    }
    return session.Finish(kExitSuccess);
}

int RunRestore(Session& session) {
    const Options& options = session.Opts();
    std::string backup = options.image;
    if (backup.empty()) {
        // Only a backup whose record fits the flash read now: the node may hold another bridge.
        const DeviceAccess& devices = session.Access();
        BridgeQuery query{.device = options.device,
                          .identity = std::nullopt,
                          .tags = devices.Tags(options.device)};
        if (auto identity = devices.Identity(options.device)) {
            query.identity = std::move(*identity);
        }
        FlashView flash = DeviceFlash(devices, options.device);
        std::vector<UpdateNotice> notices;
        const RestorePoint point = RestorePointOn(session.State(), query, flash, notices);
        session.Notices(notices);
        if (!point.candidates.empty()) {
            std::string named;
            for (const auto& record : point.candidates) {
                named += "\n  record " + record.id + ", started " + record.started + " at " +
                         record.device + ", backup " +
                         (record.restoreBackup.empty()
                              ? (record.backup.empty() ? "(none)" : record.backup)
                              : record.restoreBackup);
            }
            return session.Fail(Failure{
                kExitFailedUnchanged,
                "the flash of " + options.device +
                    " fits more than one recorded update (bridges of one batch look alike), so "
                    "no backup is this bridge's beyond doubt; nothing was changed. Name the "
                    "backup file: vtxflash restore " +
                    ShellQuote(options.device) + " BACKUP. The candidates:" + named,
                ""});
        }
        backup = point.backup;
        if (backup.empty()) {
            return session.Fail(Failure{kExitFailedUnchanged,
                                        "no recorded backup fits the flash of " + options.device +
                                            " (none was taken of this bridge, or it was updated "
                                            "since without a record); name the backup file: "
                                            "vtxflash restore " +
                                            ShellQuote(options.device) + " BACKUP",
                                        ""});
        }
        session.Notice("Restoring the backup " + backup);
    }
    Options restore = options;
    restore.image = backup;
    restore.update.restore = true;
    return UpdateWith(session, restore);
}

} // namespace vtx::cli
