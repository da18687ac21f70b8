// Station mode: the workers, the operator's lines and counts, the log and the production record.
#include "cli/station.hpp"

#include "base/utc.hpp"
#include "cli/bridge_journal.hpp"
#include "cli/station_end.hpp"
#include "cli/words.hpp"
#include "firmware/version.hpp"

#include "base/files.hpp"
#include "base/try.hpp"
#include "cli/exit_codes.hpp"
#include "cli/progress_display.hpp"
#include "cli/update_common.hpp"
#include "discovery/discovery.hpp"
#include "update/bridge_match.hpp"
#include "update/device.hpp"
#include "update/digest.hpp"
#include "update/image.hpp"
#include "update/json_text.hpp"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <fnmatch.h>
#include <fstream>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace vtx::cli {
namespace {

// A stage as a JSON token: "backing-up", "writing", ...
std::string StageToken(Stage stage) {
    std::string token = StageName(stage);
    for (char& c : token) {
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which a plain char may hold.
        c = c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return token;
}

// What names a bridge in the log and on the operator's line: its serial or WWN, else its port.
std::string BridgeName(const DiskTags& tags) {
    // The order matters: a serial or WWN belongs to the bridge, a port only to the place it is
    // plugged into. Update makes the same first two choices for its counting key but leaves the
    // port out.
    return !tags.serial.empty() ? "serial " + tags.serial
           : !tags.wwn.empty()  ? "wwn " + tags.wwn
           : !tags.path.empty() ? "port " + tags.path
                                : "no serial";
}

} // namespace

Station::Station(Session& session, UpdateRequest base, std::optional<ProductionRecord> record)
    : session_(session), options_(session_.Opts()), base_(std::move(base)),
      imageSha256_(base_.loaded ? Sha256Text(base_.loaded->bytes) : ""),
      record_(std::move(record)) {
    const Options& options = options_;
    const std::string name = options_.watch.station.empty() ? "default" : options_.watch.station;
    if (auto file = StationStatePath(name)) {
        state_.emplace(*file, name, base_.image, base_.loaded ? base_.loaded->crc32 : "",
                       options_.watch.ports);
        SayStateError();
    } else {
        session_.Warning("no state file for this station: " + file.error().message);
    }
    if (record_ && record_->EarlierColumns()) {
        session_.Warning("the production record " + record_->Path() +
                         " has the columns of an earlier version, so its rows say nothing of "
                         "downgrades; begin a new file to have that column");
    }
    // On a terminal, a live line per bridge being written and a line for each that ends; its
    // stage lines then go only to a standard output that is not the terminal (a log or a
    // wrapper's file), where they are the record.
    if (DisplayMode(options.json, options.quiet) == ProgressDisplay::Mode::Bar) {
        live_.emplace(session_);
        terminal_ = true;
        stageLines_ = ::isatty(STDOUT_FILENO) == 0;
        const char* noColour = std::getenv("NO_COLOR");
        colour_ = noColour == nullptr || noColour[0] == '\0';
    }
}

bool Station::Takes(const std::string& device) {
    const DiskTags tags = session_.Devices().Tags(device);
    if (AtPorts(options_.watch.ports, device, tags.path)) {
        return true;
    }
    {
        std::scoped_lock lock(mutex_);
        if (!outside_.insert(device + "\n" + tags.path).second) {
            return false; // told of once
        }
    }
    const std::string port = tags.path.empty() ? "no ID_PATH" : "ID_PATH " + tags.path;
    const std::string text = "outside the station's ports (" + port + "): never written";
    if (options_.json) {
        session_.Result(DumpJson(nlohmann::json{{"event", "outside-station"},
                                                {"device", device},
                                                {"id_path", tags.path}}) +
                        "\n");
    } else {
        session_.Result(device + ": " + text + "\n");
    }
    session_.Log(device + ": " + text);
    Tell(Printable(fmt::format("{:<16} {}", OneLine(device), text)));
    return false;
}

// The lock is held from the check to the new list entry, so two arrivals of one node cannot both
// start a run. A worker that finishes at once has to wait for it before it can take itself out of
// running_.
void Station::Arrived(const std::string& device) {
    std::scoped_lock lock(mutex_);
    ReapLocked();
    // A further arrival of a node whose run is still going is dropped, not queued.
    if (running_.contains(device)) {
        return;
    }
    // Entered before the thread starts, so that the erase at the end of Update finds it.
    running_.insert(device);
    // Shared by the list entry and the thread, so the flag does not depend on where the entry
    // lives.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // done is set as the last step, after Update has returned and needs mutex_ no more. ReapLocked
    // relies on this.
    workers_.push_back(Worker{std::jthread([this, device, done] {
                                  Update(device);
                                  done->store(true);
                              }),
                              done});
}

// The caller holds mutex_. Erasing an entry joins its thread, which is possible under the lock
// only because done says that the thread will not ask for mutex_ again; joining one still inside
// Update would deadlock.
void Station::ReapLocked() {
    // A finished worker's thread keeps its stack until joined: a long run would grow by one per
    // bridge.
    std::erase_if(workers_, [](Worker& worker) { return worker.done->load(); });
}

void Station::StopAll() {
    stop_.request_stop();
    ChangeState([](StationState& state) { state.SetStation("stopping"); });
    std::list<Worker> workers;
    {
        std::scoped_lock lock(mutex_);
        workers.swap(workers_);
    }
    workers.clear(); // joins
    ChangeState([](StationState& state) { state.SetStation("stopped"); });
}

class Station::Shell final : public RunShell {
  public:
    Shell(Station& station, std::string device) : station_(station), device_(std::move(device)) {}
    void Prepared(size_t /*member*/, const UpdatePlan& plan) override {
        tableCrc32_ = plan.tableCrc32;
        if (plan.earlierUnfinished) {
            followed_ = plan.earlierUnfinished->id;
        } else {
            followed_ = plan.finishedRecord;
        }
        for (const auto& other : OtherBridgeNotices(device_, plan.otherBridges)) {
            const std::string notice = Words(other);
            nlohmann::json json{{"event", "other-bridge-record"}, {"notice", notice}};
            if (other.kind == UpdateNotice::Kind::OtherBridgeRecord) {
                json["backup"] = other.path;
            } else {
                json["records"] = other.detail;
            }
            station_.Event(device_, "note: " + notice, std::move(json));
        }
        if (plan.earlierUnfinished) {
            station_.Event(device_,
                           "warning: " + Words(EarlierUpdateOf(device_, *plan.earlierUnfinished,
                                                               plan.earlierUnchecked)),
                           {{"event", "unfinished-earlier-update"},
                            {"restore_backup", plan.earlierUnfinished->restoreBackup}});
        }
        Notices(plan.notices);
    }
    std::stop_token BeginChanges(const std::vector<std::string>& /*devices*/) override {
        return station_.stop_.get_token();
    }
    // Each stage as it starts, and every quarter of the way: enough to see a bridge move on
    // a station's log without a line per sector.
    void Progress(size_t /*member*/, Stage stage, double percent) override {
        if (stage == Stage::Erasing || stage == Stage::Verifying) {
            // One step per sector: erased, written, then read back.
            stage = Stage::Writing;
        }
        station_.ChangeState([&](StationState& state) {
            state.Progress(device_, StageToken(stage), static_cast<int>(percent));
        });
        if (station_.live_) {
            Draw(stage, percent);
            if (!station_.stageLines_) {
                return;
            }
        }
        const int quarter = static_cast<int>(percent / 25.0);
        if (stage == stage_ && quarter <= quarter_) {
            return;
        }
        stage_ = stage;
        quarter_ = quarter;
        const int whole = static_cast<int>(percent);
        station_.Event(device_, fmt::format("{} {}%", StageName(stage), whole),
                       {{"event", "progress"}, {"stage", StageToken(stage)}, {"percent", whole}});
    }
    void Notices(const std::vector<UpdateNotice>& notices) {
        for (const auto& notice : notices) {
            const std::string words = Words(notice);
            if (!said_.insert(words).second) {
                continue; // told with the plan already
            }
            station_.Event(device_, "warning: " + words, {{"event", "notice"}, {"notice", words}});
        }
    }
    [[nodiscard]] const std::string& TableCrc32() const { return tableCrc32_; }
    // The table the bridge holds after its run, once the run told it.
    void SetTableCrc32(std::string crc) { tableCrc32_ = std::move(crc); }
    // The record this run went on from (an unfinished one, or one it found finished): the same
    // bridge. Empty when none.
    [[nodiscard]] const std::string& FollowedRecord() const { return followed_; }

  private:
    // The bridge's live line.
    void Draw(Stage stage, double percent) {
        // Asked on each report, also when pace_ then holds back the redraw.
        const auto left = rate_.Seconds(percent);
        // drawnStage_ starts empty, so the first report counts as a new stage.
        const bool newStage = stage != drawnStage_;
        drawnStage_ = stage;
        if (pace_.Due(newStage, percent)) {
            station_.live_->Set(device_, BridgeBarLine(device_, StageName(stage), percent, left));
        }
    }

    Station& station_;
    std::string device_;
    std::string tableCrc32_;
    std::string followed_;
    std::set<std::string> said_;
    std::optional<Stage> stage_;
    int quarter_ = -1;
    std::optional<Stage> drawnStage_;
    RedrawPace pace_;
    TimeLeft rate_;
};

void Station::Update(const std::string& device) {
    const auto began = std::chrono::steady_clock::now();
    const std::string startedAt = UtcNow();
    const std::string crc = base_.loaded ? base_.loaded->crc32 : "";
    // A bridge that names itself (a serial or a WWN) counts once, by its last run, whatever node
    // or port it came back at; one that does not, by the chain of its records.
    const DiskTags tags = session_.Devices().Tags(device);
    const std::string named = !tags.serial.empty() ? "serial " + tags.serial
                              : !tags.wwn.empty()  ? "wwn " + tags.wwn
                                                   : "";
    Event(device, "updating to " + base_.image + " (CRC-32 " + crc + ") ...",
          {{"event", "update-started"}, {"image_crc32", crc}, {"id_path", tags.path}});
    StationCounts now;
    {
        std::scoped_lock lock(mutex_);
        now = CountsOfLocked();
    }
    ChangeState([&](StationState& state) { state.Began(device, tags, now); });
    session_.Log(device + ": started (" + BridgeName(tags) + ") to " + base_.image + " (CRC-32 " +
                 crc + ")");
    UpdateRequest request = base_;
    request.device = device;
    Shell shell(*this, device);
    // The lease is gone when RunUpdates returns: before the bridge is called done.
    const RunResult result = RunUpdates(session_.Devices(), {request}, shell).front();
    if (result.report) {
        shell.Notices(result.report->notices);
    }
    StationRunEnd end = EndOf(result, device);
    if (end.flashChanged) {
        // Standard output that fails later does not make this run "nothing changed".
        session_.FlashChanged();
    }
    if (!end.tableCrc32.empty()) {
        shell.SetTableCrc32(end.tableCrc32);
    }
    if (live_) {
        live_->Remove(device);
    }
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::string counts;
    StationCounts numbers;
    {
        std::scoped_lock lock(mutex_);
        const Counted counted = end.word == "STOPPED"      ? Counted::Stopped
                                : end.code != kExitSuccess ? Counted::Failed
                                : end.word == "CURRENT"    ? Counted::Unchanged
                                                           : Counted::Updated;
        std::string key = named;
        if (key.empty()) {
            const auto chain = chainKeys_.find(shell.FollowedRecord());
            key = chain != chainKeys_.end() ? chain->second : "run " + std::to_string(++runs_);
        }
        if (result.report && !result.report->recordId.empty()) {
            chainKeys_[result.report->recordId] = key;
        }
        bridges_[key] = {end.code, counted};
        running_.erase(device);
        numbers = CountsOfLocked();
        counts = CountsText(numbers);
    }
    end.json["exit_code"] = end.code;
    end.json["counts"] = counts;
    end.json["seconds"] = static_cast<int>(seconds);
    // The counts on a line of their own: the restore command above stays whole to paste.
    Event(device, end.text + "\n" + device + ": " + counts, end.json);

    const bool downgrade = IsDowngrade(end.versionBefore, end.versionAfter);
    const std::string versions =
        end.versionBefore.empty()
            ? std::string("version unknown")
            : end.versionBefore + " -> " + (end.versionAfter.empty() ? "?" : end.versionAfter);
    session_.Log(fmt::format("{}: {} ({}) {} image CRC-32 {} table CRC-32 {} in {:.0f} s: {}",
                             device, end.word, BridgeName(tags), versions, crc,
                             shell.TableCrc32().empty() ? "unknown" : shell.TableCrc32(), seconds,
                             end.reason));
    TellEnd(device, end.word, versions, seconds, end.reason, counts);
    const bool failed = end.code != kExitSuccess;
    const std::string outcome = end.json.value("outcome", std::string());
    const std::string error = failed ? end.reason : "";
    ChangeState([&](StationState& state) {
        state.Ended(device, tags,
                    {.word = end.word,
                     .result = outcome,
                     .versionBefore = end.versionBefore,
                     .versionAfter = end.versionAfter,
                     .reason = error,
                     .failed = failed},
                    numbers);
    });
    SendToJournal(session_, {.station = options_.watch.station,
                             .port = tags.path,
                             .node = device,
                             .serial = tags.serial,
                             .wwn = tags.wwn,
                             .versionBefore = end.versionBefore,
                             .versionAfter = end.versionAfter,
                             .image = base_.image,
                             .imageSha256 = imageSha256_,
                             .imageCrc32 = crc,
                             .tableCrc32 = shell.TableCrc32(),
                             .backup = end.backup,
                             .result = outcome,
                             .error = error,
                             .seconds = seconds,
                             .failed = failed,
                             .downgrade = downgrade});
    Record({startedAt, UtcNow(), HostName(), tags.path, device, tags.serial, tags.wwn,
            end.versionBefore, end.versionAfter, base_.image, crc, shell.TableCrc32(), end.backup,
            outcome, error, fmt::format("{:.0f}", seconds), downgrade ? "yes" : ""});
}

void Station::Record(std::vector<std::string> fields) {
    if (!record_) {
        return;
    }
    const auto row = record_->Append(std::move(fields));
    if (!row) {
        session_.Warning(row.error().message);
    } else if (!row->locked) {
        session_.Warning("the production record " + record_->Path() + " was locked by " +
                         (row->holder.empty() ? std::string("another process") : row->holder) +
                         " past its time; the row was written without the lock, in one write");
    }
}

} // namespace vtx::cli
