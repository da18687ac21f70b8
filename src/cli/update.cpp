// update, verify and backup: everything that reads or changes the flash.
#include "cli/commands.hpp"
#include "cli/critical_section.hpp"
#include "cli/progress_display.hpp"
#include "cli/state.hpp"

#include "firmware/planner.hpp"
#include "firmware/version.hpp"
#include "protocol/command.hpp"
#include "protocol/crc.hpp"
#include "protocol/status.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vtx::cli {
namespace {

uint32_t Limit(const Options& options) {
    return options.large ? kLargeImageLimit : kImageLimit;
}

// The image's bytes, at most the limit; refuses what cannot be a firmware image.
std::expected<std::vector<uint8_t>, Failure> LoadImage(const Options& options) {
    const auto& path = options.image;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::unexpected(
            Failure{kExitFailedUnchanged,
                    fmt::format("cannot read image {}: {}", path, std::strerror(errno))});
    }
    if (S_ISDIR(info.st_mode)) {
        return std::unexpected(
            Failure{kExitFailedUnchanged,
                    fmt::format("image {} is a directory; give the firmware image file", path)});
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected(
            Failure{kExitFailedUnchanged,
                    fmt::format("cannot open image {}: {}", path, std::strerror(errno))});
    }
    std::vector<uint8_t> image{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
    if (in.bad()) {
        return std::unexpected(
            Failure{kExitFailedUnchanged,
                    fmt::format("reading image {} failed: {}", path, std::strerror(errno))});
    }
    if (image.empty()) {
        return std::unexpected(
            Failure{kExitFailedUnchanged,
                    fmt::format("image {} is empty; nothing would be written", path)});
    }
    const uint32_t limit = Limit(options);
    if (image.size() > limit) {
        if (!options.truncate) {
            return std::unexpected(
                Failure{kExitFailedUnchanged,
                        fmt::format("image {} is {} bytes, {} bytes over the limit of {}{}; give "
                                    "--truncate to write only "
                                    "its first {} bytes",
                                    path, image.size(), image.size() - limit, limit,
                                    options.large ? "" : " (--large allows 126976)", limit)});
        }
        image.resize(limit);
    }
    return image;
}

// Opens the device and makes sure a bridge answers before anything else is done.
std::expected<ContextPtr, Failure> OpenBridge(const Options& options) {
    auto context = OpenDevice(options.device);
    if (!context) {
        return context;
    }
    const uint32_t status = IFCmdIdentify(**context);
    if (status != 0) {
        auto failure = CommandFailure(**context, options.device, "Identify", status);
        if (status != STATUS_SEND_FAILED && status != STATUS_ACK_READ_FAILED) {
            failure.code = kExitNoBridge;
        }
        return std::unexpected(failure);
    }
    return context;
}

// Creates path exclusively (never over a file or through a link) and writes bytes to disk.
std::expected<void, Failure> WriteNewFile(const std::string& path, std::span<const uint8_t> bytes,
                                          const char* what) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return std::unexpected(Failure{
            kExitFailedUnchanged,
            errno == EEXIST
                ? fmt::format("{} {} exists; choose a new path (a {} never replaces a file)", what,
                              path, what)
                : fmt::format("cannot create {} {}: {}", what, path, std::strerror(errno))});
    }
    size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!ok) {
        ::unlink(path.c_str());
        return std::unexpected(
            Failure{kExitFailedUnchanged,
                    fmt::format("writing {} {} failed: {}", what, path, std::strerror(error))});
    }
    return {};
}

std::string Ranges(const std::vector<uint32_t>& sectors) {
    std::string text;
    for (size_t i = 0; i < sectors.size();) {
        size_t j = i;
        while (j + 1 < sectors.size() && sectors[j + 1] == sectors[j] + kFlashSectorSize) {
            ++j;
        }
        text +=
            (text.empty() ? "" : ", ") +
            (i == j ? fmt::format("0x{:X}", sectors[i])
                    : fmt::format("0x{:X}-0x{:X}", sectors[i], sectors[j] + kFlashSectorSize - 1));
        i = j + 1;
    }
    return text;
}

std::string RestoreAdvice(const Options& options, const std::string& backup) {
    if (backup.empty()) {
        return "No backup was taken (--no-backup). Do not reset or power off the bridge; run the "
               "same update "
               "again to finish it.";
    }
    return fmt::format(
        "Do not reset or power off the bridge. Run the same update again to finish it (only the "
        "sectors that differ are written), or restore the backup with:\n  vtxflash update {} {} "
        "--replace-config --no-backup{}",
        options.device, backup, options.large ? " --large" : "");
}

std::string FlashState(const UpdateResult& result) {
    std::string text = "State of the flash: ";
    std::vector<std::string> parts;
    if (!result.completed.empty()) {
        parts.push_back(fmt::format("{} hold{} the new image", Ranges(result.completed),
                                    result.completed.size() == 1 ? "s" : ""));
    }
    if (result.brokenSector) {
        parts.push_back(fmt::format("0x{:X}-0x{:X} is erased or partly written",
                                    *result.brokenSector,
                                    *result.brokenSector + kFlashSectorSize - 1));
    }
    if (!result.untouched.empty()) {
        parts.push_back(fmt::format("{} still hold{} the old firmware", Ranges(result.untouched),
                                    result.untouched.size() == 1 ? "s" : ""));
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        text += (i == 0 ? "" : "; ") + parts[i];
    }
    return text + ".";
}

bool AskToContinue(const std::string& question) {
    fmt::print("{} [y/N] ", question);
    std::fflush(stdout);
    std::string answer;
    if (!std::getline(std::cin, answer)) {
        return false;
    }
    return answer == "y" || answer == "Y" || answer == "yes";
}

std::string Crc32Text(std::span<const uint8_t> bytes) {
    return fmt::format("{:08x}", GetCrc32(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

// Reads the flash region with a progress display; the failure means nothing was changed.
std::expected<std::vector<uint8_t>, Failure> ReadRegion(FlashUpdater& updater,
                                                        const Options& options) {
    auto current = updater.ReadCurrent();
    if (!current) {
        return std::unexpected(
            Failure{kExitFailedUnchanged,
                    fmt::format("{}: {}; nothing was changed", options.device, current.error())});
    }
    return std::move(*current);
}

// The plain sector-by-sector writer, for --exact.
int RunExactUpdate(const Options& options, CommandContext& context, const std::string& backup,
                   const std::string& recordId, History* history, Session& session) {
    UpdatePro = 0;
    ProgressDisplay display(DisplayMode(options.json), Limit(options));
    std::atomic<bool> done{false};
    std::jthread poller([&] {
        while (!done) {
            display.Update({UpdatePhase::Writing, UpdatePro.load()});
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    bool ok = false;
    {
        CriticalSection critical(CriticalSection::Stop::Never);
        ok = WriteFirmwareFile(context, options.image.c_str(), !options.replaceConfig,
                               options.large, false);
    }
    done = true;
    poller.join();
    if (ok) {
        display.Update({UpdatePhase::Writing, 100.0});
    }
    display.Finish();
    if (history != nullptr) {
        (void)history->Finish(recordId, ok ? "success" : "failed");
    }
    if (ok) {
        if (!options.json) {
            fmt::print("Updated {} with the plain writer.\n", options.device);
        } else {
            fmt::print("{}\n", nlohmann::json{{"device", options.device},
                                              {"result", "success"},
                                              {"backup", backup}}
                                   .dump());
        }
        return kExitSuccess;
    }
    const bool changed = session.ConsoleSaw("Erase 4KB of ROM address");
    PrintFailure(
        {changed ? kExitFailedChanged : kExitFailedUnchanged,
         fmt::format(
             "{}: the update failed: {}{}", options.device, session.LastFailureLine().substr(1),
             changed ? "\nThe flash may be partly written. " + RestoreAdvice(options, backup)
                     : "\nNothing was changed.")});
    return changed ? kExitFailedChanged : kExitFailedUnchanged;
}

} // namespace

int RunUpdate(const Options& options) {
    Session session(options);
    auto image = LoadImage(options);
    if (!image) {
        PrintFailure(image.error());
        return image.error().code;
    }
    if (!options.backupPath.empty() &&
        std::filesystem::exists(std::filesystem::symlink_status(options.backupPath))) {
        PrintFailure(
            {kExitFailedUnchanged,
             fmt::format("backup {} exists; choose a new path (a backup never replaces a file)",
                         options.backupPath)});
        return kExitFailedUnchanged;
    }
    auto context = OpenBridge(options);
    if (!context) {
        PrintFailure(context.error());
        return context.error().code;
    }
    auto history = History::Open();
    if (!history) {
        PrintWarning(fmt::format("the update will not be recorded: {}", history.error()));
    } else if (auto unfinished = history->Unfinished(options.device)) {
        PrintWarning(fmt::format(
            "an earlier update of {} (started {}) did not finish; the flash may be partly "
            "written. {}",
            options.device, unfinished->started,
            unfinished->backup.empty() ? "It took no backup."
                                       : "Its backup to restore from is " + unfinished->backup));
    }

    PlanOptions plan;
    plan.limit = Limit(options);
    plan.config = options.replaceConfig ? ConfigTable::TakeFiles : ConfigTable::KeepBridges;
    plan.verify = options.noVerify ? Verification::Off : Verification::On;
    ProgressDisplay display(DisplayMode(options.json), image->size());
    FlashUpdater updater(
        **context, plan, [&](const UpdateProgress& p) { display.Update(p); }, nullptr);

    std::string backup;
    std::vector<uint8_t> current;
    if (!options.exact || !options.noBackup) {
        auto read = ReadRegion(updater, options);
        if (!read) {
            display.Finish();
            PrintFailure(read.error());
            return read.error().code;
        }
        current = std::move(*read);
    }
    std::vector<uint8_t> target;
    std::vector<uint32_t> sectors;
    if (!options.exact) {
        target = BuildTarget(*image, current, plan.config);
        sectors = SectorsToChange(target, current);
        if (sectors.empty()) {
            display.Update({UpdatePhase::Verifying, 100.0});
            display.Finish();
            if (options.json) {
                fmt::print("{}\n", nlohmann::json{{"device", options.device},
                                                  {"result", "unchanged"},
                                                  {"backup", ""},
                                                  {"sectors_written", 0}}
                                       .dump());
            } else {
                fmt::print("The flash of {} already holds this image; nothing was written.\n",
                           options.device);
            }
            return kExitSuccess;
        }
    }
    if (!options.yes && ::isatty(STDIN_FILENO) != 0) {
        display.Finish();
        const std::string what =
            options.exact ? "erase and rewrite the firmware"
                          : fmt::format("erase and rewrite {} of {} sectors", sectors.size(),
                                        target.size() / kFlashSectorSize);
        if (!AskToContinue(
                fmt::format("This will {} of the bridge on {}. Continue?", what, options.device))) {
            PrintFailure({kExitFailedUnchanged, "cancelled; nothing was changed"});
            return kExitFailedUnchanged;
        }
    }

    // The backup is taken only when something will be erased.
    if (!options.noBackup) {
        auto path = options.backupPath.empty() ? DefaultBackupPath(options.device)
                                               : std::filesystem::path(options.backupPath);
        if (!path) {
            display.Finish();
            PrintFailure({kExitFailedUnchanged, path.error()});
            return kExitFailedUnchanged;
        }
        backup = path->string();
        if (auto written = WriteNewFile(backup, current, "backup"); !written) {
            display.Finish();
            PrintFailure(written.error());
            return written.error().code;
        }
        display.Notice(fmt::format("Backup of the flash saved to {}", backup));
    }

    std::string recordId;
    if (history) {
        UpdateRecord record;
        record.device = options.device;
        record.image = std::filesystem::absolute(options.image).string();
        record.imageCrc32 = Crc32Text(*image);
        record.backup = backup;
        if (auto id = history->Begin(record)) {
            recordId = *id;
        } else {
            PrintWarning(fmt::format("the update will not be recorded: {}", id.error()));
        }
    }
    History* historyPtr = history && !recordId.empty() ? &*history : nullptr;
    if (options.exact) {
        display.Finish();
        return RunExactUpdate(options, **context, backup, recordId, historyPtr, session);
    }

    std::optional<UpdateResult> applied;
    {
        // From the first erase on, Ctrl-C and SIGTERM stop after a whole, verified sector.
        CriticalSection critical;
        updater.StopWhen(&critical.StopRequested());
        applied = updater.Apply(current, target);
        updater.StopWhen(nullptr);
    }
    const UpdateResult& result = *applied;
    display.Finish();

    const char* outcome = result.outcome == UpdateOutcome::Success       ? "success"
                          : result.outcome == UpdateOutcome::Interrupted ? "interrupted"
                                                                         : "failed";
    if (historyPtr != nullptr) {
        if (auto finished = historyPtr->Finish(recordId, outcome); !finished) {
            PrintWarning(finished.error());
        }
    }
    std::string newVersion;
    if (result.outcome == UpdateOutcome::Success) {
        if (auto version = ReadFirmwareVersion(**context)) {
            newVersion = VersionText(*version);
        }
    }
    if (options.json) {
        fmt::print("{}\n", nlohmann::json{{"device", options.device},
                                          {"result", outcome},
                                          {"backup", backup},
                                          {"sectors_written", result.completed.size()},
                                          {"erases", result.counts.erases},
                                          {"writes", result.counts.writes},
                                          {"reads", result.counts.reads},
                                          {"version", newVersion},
                                          {"message", result.message}}
                               .dump());
    }
    switch (result.outcome) {
    case UpdateOutcome::Success:
        if (!options.json) {
            fmt::print(
                "Updated {}: {} sector{} written{} ({} erases, {} chunk writes, {} chunk "
                "reads){}.\n",
                options.device, result.completed.size(), result.completed.size() == 1 ? "" : "s",
                options.noVerify ? "" : " and verified", result.counts.erases, result.counts.writes,
                result.counts.reads, newVersion.empty() ? "" : "; firmware version " + newVersion);
        }
        return kExitSuccess;
    case UpdateOutcome::Interrupted:
        PrintFailure({kExitFailedChanged,
                      fmt::format("{}: update stopped on request. {}\n{}", options.device,
                                  FlashState(result), RestoreAdvice(options, backup))});
        return kExitFailedChanged;
    case UpdateOutcome::FailedUnchanged:
    case UpdateOutcome::FailedChanged:
        break;
    }
    PrintFailure({kExitFailedChanged,
                  fmt::format("{}: the update FAILED: {}. {}\n{}", options.device, result.message,
                              FlashState(result), RestoreAdvice(options, backup))});
    return kExitFailedChanged;
}

int RunVerify(const Options& options) {
    Session session(options);
    auto image = LoadImage(options);
    if (!image) {
        PrintFailure(image.error());
        return image.error().code;
    }
    auto context = OpenBridge(options);
    if (!context) {
        PrintFailure(context.error());
        return context.error().code;
    }
    PlanOptions plan;
    plan.limit = Limit(options);
    plan.config = options.replaceConfig ? ConfigTable::TakeFiles : ConfigTable::KeepBridges;
    ProgressDisplay display(options.json ? ProgressDisplay::Mode::Silent : DisplayMode(false),
                            image->size());
    // Reading is the whole work here.
    const double chunks = static_cast<double>(plan.limit / kChunkSize);
    double read = 0;
    FlashUpdater reader(**context, plan, [&](const UpdateProgress& p) {
        display.Update({p.phase, ++read / chunks * 100.0});
    });
    auto current = ReadRegion(reader, options);
    display.Finish();
    if (!current) {
        PrintFailure(current.error());
        return current.error().code;
    }
    const auto target = BuildTarget(*image, *current, plan.config);
    const auto differing = SectorsToChange(target, *current);
    if (options.json) {
        nlohmann::json list = nlohmann::json::array();
        for (uint32_t sector : differing) {
            list.push_back(sector);
        }
        fmt::print("{}\n", nlohmann::json{{"device", options.device},
                                          {"match", differing.empty()},
                                          {"differing_sectors", list}}
                               .dump());
    } else if (differing.empty()) {
        fmt::print("{} holds {}: every byte matches.\n", options.device, options.image);
    } else {
        fmt::print("{} does NOT hold {}: sectors {} differ.\n", options.device, options.image,
                   Ranges(differing));
    }
    return differing.empty() ? kExitSuccess : kExitVerifyMismatch;
}

int RunBackup(const Options& options) {
    Session session(options);
    if (std::filesystem::exists(std::filesystem::symlink_status(options.image))) {
        PrintFailure({kExitFailedUnchanged,
                      fmt::format("{} exists; choose a new path (a backup never replaces a file)",
                                  options.image)});
        return kExitFailedUnchanged;
    }
    auto context = OpenBridge(options);
    if (!context) {
        PrintFailure(context.error());
        return context.error().code;
    }
    if (!ReadFirmwareImage(**context, options.image.c_str(), options.large, false)) {
        PrintFailure({kExitFailedUnchanged, fmt::format("backup of {} failed: {}", options.device,
                                                        session.LastFailureLine().substr(1))});
        return kExitFailedUnchanged;
    }
    if (options.json) {
        fmt::print("{}\n", nlohmann::json{{"device", options.device},
                                          {"file", options.image},
                                          {"bytes", Limit(options)}}
                               .dump());
    } else {
        fmt::print("Saved {} bytes of the flash of {} to {}\n", Limit(options), options.device,
                   options.image);
    }
    return kExitSuccess;
}

} // namespace vtx::cli
