// What the command line's update of one bridge, of several, and the station share: the request
// the options ask for, the question on the terminal, the outcome as JSON and the exit codes.
#include "cli/update_common.hpp"

#include "base/unique_fd.hpp"
#include "update/advice.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace vtx::cli {
ImageRegion Region(const Options& options) {
    return options.update.large ? ImageRegion::Large : ImageRegion::Normal;
}

Oversize OversizeOf(const Options& options) {
    return options.update.truncate ? Oversize::Truncate : Oversize::Refuse;
}

ConfigTable ConfigOf(const Options& options) {
    return options.update.replaceConfig ? ConfigTable::TakeFiles : ConfigTable::KeepBridges;
}

JobRequest JobRequestFor(const Options& options, const ToolConfig& config,
                         const StateLocations& state) {
    if (options.update.restore) {
        return RestoreRequest{
            .device = options.device,
            .backup = options.image,
            .foreignTable =
                options.update.fromAnotherBridge ? ForeignTable::Allow : ForeignTable::Refuse,
            .recording = options.update.noRecord ? Recording::Skip : Recording::Required,
            .keepDays = config.keepDays,
            .state = state};
    }
    return UpdateRequestFor(options, config, state);
}

UpdateRequest UpdateRequestFor(const Options& options, const ToolConfig& config,
                               const StateLocations& state) {
    UpdateRequest request;
    request.device = options.device;
    request.image = options.image;
    request.region = Region(options);
    request.oversize = OversizeOf(options);
    request.config = ConfigOf(options);
    request.verify = options.update.noVerify ? Verification::Off : Verification::On;
    request.writer = options.update.exact ? Writer::Plain : Writer::Planned;
    request.backup = options.update.noBackup             ? BackupMode::None
                     : options.update.backupPath.empty() ? BackupMode::Default
                                                         : BackupMode::ToPath;
    request.backupPath = options.update.backupPath;
    request.recording = options.update.noRecord ? Recording::Skip : Recording::Required;
    request.blank = options.update.allowBlank ? BlankImage::Allow : BlankImage::Refuse;
    request.flashSize = options.update.flashSize;
    request.images = config.images;
    request.keepDays = config.keepDays;
    request.state = state;
    return request;
}

// Asks on the terminal, never on standard output: with output redirected the question must
// still be seen. No terminal means no question.
bool AskOnTerminal(const std::string& question) {
    UniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!tty) {
        return false;
    }
    const std::string prompt = question + " [y/N] ";
    (void)!::write(tty.Get(), prompt.data(), prompt.size());
    std::string answer;
    char c = 0;
    while (::read(tty.Get(), &c, 1) == 1 && c != '\n') {
        answer += c;
    }
    while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' ')) {
        answer.pop_back();
    }
    return answer == "y" || answer == "Y" || answer == "yes";
}

namespace {

std::string_view NextStepToken(NextStep step) {
    switch (step) {
    case NextStep::Finish:
        return "finish";
    case NextStep::FinishOrRestore:
        return "finish-or-restore";
    case NextStep::None:
        break;
    }
    return "none";
}

} // namespace

nlohmann::json OutcomeJsonOf(const UpdateReport& report) {
    nlohmann::json broken = nlohmann::json::array();
    if (report.brokenSector) {
        broken.push_back(*report.brokenSector);
    }
    // The notices as data: their kind's token and the fields that kind fills.
    nlohmann::json notices = nlohmann::json::array();
    for (const auto& notice : report.notices) {
        nlohmann::json entry{{"kind", NoticeToken(notice.kind)}, {"device", notice.device}};
        for (const auto& [name, value] : {std::pair{"path", &notice.path},
                                          {"detail", &notice.detail},
                                          {"was", &notice.was},
                                          {"now", &notice.now}}) {
            if (!value->empty()) {
                entry[name] = *value;
            }
        }
        notices.push_back(std::move(entry));
    }
    return {{"outcome", OutcomeToken(report.outcome)},
            {"completed", report.completed},
            {"broken", broken},
            {"untouched", report.untouched},
            {"verified", report.verified},
            {"version_before", report.versionBefore},
            {"version_read", report.versionRead},
            {"version_after", report.versionAfter},
            {"backup", report.backup},
            {"restore_backup", report.restoreBackup},
            {"next_step", NextStepToken(NextStepOf(report))},
            {"notices", std::move(notices)}};
}

int ExitCodeOf(const RunResult& result) {
    if (result.report) {
        return OutcomeExitCode(result.report->outcome);
    }
    return ExitCodeFor(result.error.value_or(Error{ErrorKind::Internal, 0, "not run"}));
}

int FleetExitCode(const std::vector<int>& codes) {
    bool failed = false;
    for (const int code : codes) {
        if (code == kExitFailedChanged) {
            return kExitFailedChanged;
        }
        failed = failed || code != kExitSuccess;
    }
    return failed ? kExitFailedUnchanged : kExitSuccess;
}

} // namespace vtx::cli
