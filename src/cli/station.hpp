// Station mode of `vtxflash watch --update`: every bridge that arrives at the station's ports is
// updated on a worker of its own while the watch goes on; the operator sees a line per bridge
// that ends, and the counts; the log and the production record (CSV) name each bridge.
#pragma once

#include "base/unique_fd.hpp"
#include "cli/session.hpp"
#include "cli/station_state.hpp"
#include "update/engine.hpp"
#include "update/journal.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vtx::cli {

// Whether a disk is at one of the station's ports: a pattern that starts with "/" is matched
// against the device node, any other against udev's ID_PATH (both as shell globs). No patterns:
// every port.
[[nodiscard]] bool AtPorts(const std::vector<std::string>& patterns, const std::string& device,
                           const std::string& idPath);

// This machine's name, as the production record and the journal give it.
[[nodiscard]] std::string HostName();

// One CSV field: quoted when it holds a comma, a quote or a line break.
[[nodiscard]] std::string CsvField(const std::string& text);

// The production record: one row per bridge appended to a file opened without following a link;
// the header is written when the file is empty. Rows of several stations at once stay whole.
// How a row went into the production record.
struct RecordRow {
    bool locked = true; // under the record's lock, as rows of stations sharing the file are
    std::string holder; // who held the lock past its time, when the row was written without it
};

class ProductionRecord {
  public:
    // How long a row waits for the record's lock. Stations that share the file hold it for one
    // write; but a flock needs only a descriptor, so anyone who may read the file may take it
    // too, and a lock held longer is not waited out.
    static constexpr std::chrono::milliseconds kLockWait{10'000};
    [[nodiscard]] static std::expected<ProductionRecord, Error>
    Open(const std::string& path, std::chrono::milliseconds lockWait = kLockWait);
    static constexpr const char* kHeader =
        "start,end,host,port,node,serial,wwn,version_before,version_after,image,image_crc32,"
        "table_crc32,backup,result,error,duration_s,downgrade";
    // The columns of an earlier version, without downgrade: a file begun with them keeps them,
    // so that every row of a file has its header's columns.
    static constexpr const char* kEarlierHeader =
        "start,end,host,port,node,serial,wwn,version_before,version_after,image,image_crc32,"
        "table_crc32,backup,result,error,duration_s";
    // Fields in the order of kHeader; the last is left out of a file with the earlier columns.
    [[nodiscard]] std::expected<RecordRow, Error> Append(std::vector<std::string> fields);
    // Whether the file has the earlier columns (its rows carry no downgrade).
    [[nodiscard]] bool EarlierColumns() const { return earlier_; }
    [[nodiscard]] const std::string& Path() const { return path_; }

  private:
    ProductionRecord(UniqueFd fd, std::string path, std::chrono::milliseconds lockWait)
        : fd_(std::move(fd)), path_(std::move(path)), lockWait_(lockWait) {}
    UniqueFd fd_;
    std::string path_;
    std::chrono::milliseconds lockWait_;
    bool earlier_ = false;
};

class Station {
  public:
    Station(Session& session, UpdateRequest base, std::optional<ProductionRecord> record);
    ~Station() { StopAll(); }
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // Whether the station updates the bridge at device; one outside its ports is told of once.
    [[nodiscard]] bool Takes(const std::string& device);
    // Starts the update of device unless one is running for it.
    void Arrived(const std::string& device);
    // A bridge the operator chose not to update (at the start): counted as skipped.
    void Skipped(const std::string& device, const std::string& why);
    // Asks every running update to stop after its current sector and waits for them.
    void StopAll();
    [[nodiscard]] int ExitCode() const;
    [[nodiscard]] std::string Counts() const;

  private:
    class Shell;
    struct Worker {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    enum class Counted : uint8_t { Updated, Unchanged, Failed, Stopped };
    struct LastRun {
        int code = 0;
        Counted counted = Counted::Updated;
    };

    void Update(const std::string& device);
    void Event(const std::string& device, const std::string& text, nlohmann::json json);
    // A line for the operator on the terminal (standard error), above the live lines; nothing
    // when standard error is no terminal.
    void Tell(const std::string& text);
    // A bridge's end line on the operator's screen, in its outcome's colour.
    void TellEnd(const std::string& device, const std::string& word, const std::string& versions,
                 double seconds, const std::string& reason, const std::string& counts);
    [[nodiscard]] std::string CountsLocked() const;
    [[nodiscard]] StationCounts CountsOfLocked() const;
    // Changes the state file, where there is one, and warns once when a write of it failed.
    template <class Change> void ChangeState(Change&& change) {
        if (state_) {
            change(*state_);
            SayStateError();
        }
    }
    void SayStateError();
    void ReapLocked();
    // A row of the production record, where there is one; a row it could not write, or wrote
    // without its lock, is a warning.
    void Record(std::vector<std::string> fields);

    Session& session_;
    const Options& options_;
    const UpdateRequest base_;
    std::string imageSha256_; // of the image every bridge gets, for the journal
    std::optional<ProductionRecord> record_;
    mutable std::mutex mutex_;
    std::set<std::string> running_;
    std::set<std::string> outside_; // nodes told of as outside the ports
    // Each bridge counts once, by its last run: one named by a serial or a WWN by that name,
    // whatever node or port it came back at; another by the chain of its records (a run that goes
    // on from an unfinished one is the same bridge), else by its run alone.
    std::map<std::string, LastRun> bridges_;
    std::map<std::string, std::string> chainKeys_; // a record's id -> its bridge's key
    unsigned runs_ = 0;
    unsigned skipped_ = 0;
    std::stop_source stop_;
    std::optional<LiveLines> live_; // on a terminal
    bool terminal_ = false;         // standard error is a terminal: the operator's screen
    bool colour_ = false;
    bool stageLines_ = true;            // "DEVICE: Stage N%" lines on standard output
    std::optional<StationState> state_; // the state file; none where no runtime directory is
    std::list<Worker> workers_;         // last: they end first
};

} // namespace vtx::cli
