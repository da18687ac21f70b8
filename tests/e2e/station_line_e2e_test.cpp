// A station as a production line runs it: bridges attached at its start, a downgrade, the
// production record, the state file and station-status, the configuration's station, the journal,
// the start question, and an operator at one port with the output redirected (which counts the
// commands a bridge outside the station's ports got, so it runs with no other test).
#include "base/unique_fd.hpp"
#include "cli/station.hpp"
#include "emulator_process.hpp"
#include "station_support.hpp"
#include "workspace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace vtx {
namespace {

using namespace station_test;

// A bridge attached before the station started is no bridge the operator just plugged in: with
// nobody to ask and no --yes, it is skipped, counted, never written, and in the report.
TEST(StationPort, ABridgeAttachedBeforeTheStartIsSkippedWithoutAnAnswer) {
    Workspace work;
    const test::LoopNumbers ports(1);
    ASSERT_TRUE(ports.Held());
    const auto image = work.Image("0d0000000006");
    const auto report = work.Path("line.csv");
    EmulatorProcess bridge({.loopNumber = ports[0]});
    ASSERT_TRUE(bridge.Ready());
    test::SpawnedProgram station(
        WatchAt(ports, {"--update", image, "--json", "--report", report.string()}),
        work.Environment());
    ASSERT_TRUE(station.WaitForOutput(R"("event":"skipped")", 60));
    station.Signal(SIGINT);
    const auto result = station.Wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("give --yes to update them"), std::string::npos) << result.err;
    EXPECT_NE(result.out.find("skipped 1, in progress 0"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("update-started"), std::string::npos) << result.out;
    EXPECT_EQ(work.Vtxflash({"verify", bridge.Loop(), image}).exitCode, 3)
        << "the flash does not hold the image: nothing was written";
    std::ifstream rows(report);
    const std::string csv((std::istreambuf_iterator<char>(rows)), std::istreambuf_iterator<char>());
    EXPECT_NE(csv.find(bridge.Loop()), std::string::npos) << csv;
    EXPECT_NE(csv.find(",skipped,attached before the station started,"), std::string::npos) << csv;
}

// An older image than the bridge runs is written as asked, and the station says it was a
// downgrade: on its lines and in the production record's last column.
TEST(StationPort, ADowngradeIsSaidAndInTheProductionRecord) {
    Workspace work;
    const test::LoopNumbers ports(1);
    ASSERT_TRUE(ports.Held());
    EmulatorProcess bridge({.loopNumber = ports[0]}); // runs 010000000001
    ASSERT_TRUE(bridge.Ready());
    const auto report = work.Path("line.csv");
    test::SpawnedProgram station(WatchAt(ports, {"--update", work.Image("00ff00000001"), "--yes",
                                                 "--json", "--report", report.string()}),
                                 work.Environment());
    ASSERT_TRUE(station.WaitForOutput(R"("event":"update-ended")", 120)) << station.OutputSoFar();
    station.Signal(SIGINT);
    const auto result = station.Wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("a downgrade: " + bridge.Loop() + " now runs 00ff00000001"),
              std::string::npos)
        << result.out;
    std::ifstream in(report);
    std::string row;
    for (std::string line; std::getline(in, line);) {
        row = line;
    }
    EXPECT_NE(row.find(",success,"), std::string::npos) << row;
    EXPECT_TRUE(row.ends_with(",yes")) << row;
    // No field of this row holds a comma: its columns are counted by them.
    EXPECT_EQ(std::ranges::count(row, ',') + 1, 17) << row;
}

// A production record begun by an earlier version, without the downgrade column, keeps its
// columns: its header stays and its rows leave that column out, so every row has its header's.
TEST(ProductionRecord, AFileBegunWithTheEarlierColumnsKeepsThem) {
    Workspace work;
    const auto path = work.Path("earlier.csv");
    std::ofstream(path) << cli::ProductionRecord::kEarlierHeader << "\n";
    auto earlier = cli::ProductionRecord::Open(path.string());
    ASSERT_TRUE(earlier.has_value()) << earlier.error().message;
    EXPECT_TRUE(earlier->EarlierColumns());
    std::vector<std::string> fields(16, "f");
    fields.emplace_back("yes");
    ASSERT_TRUE(earlier->Append(fields).has_value());
    const auto fresh = work.Path("fresh.csv");
    auto made = cli::ProductionRecord::Open(fresh.string());
    ASSERT_TRUE(made.has_value()) << made.error().message;
    EXPECT_FALSE(made->EarlierColumns());
    ASSERT_TRUE(made->Append(fields).has_value());
    const auto lines = [](const std::filesystem::path& file) {
        std::ifstream in(file);
        std::vector<std::string> all;
        for (std::string line; std::getline(in, line);) {
            all.push_back(line);
        }
        return all;
    };
    const auto kept = lines(path);
    ASSERT_EQ(kept.size(), 2U);
    EXPECT_EQ(kept[0], cli::ProductionRecord::kEarlierHeader);
    EXPECT_EQ(std::ranges::count(kept[1], ','), 15) << kept[1];
    const auto both = lines(fresh);
    ASSERT_EQ(both.size(), 2U);
    EXPECT_EQ(both[0], cli::ProductionRecord::kHeader);
    EXPECT_TRUE(both[1].ends_with(",yes")) << both[1];
}

// Anyone who may read the production record may flock it: a lock held past its time does not
// hold up the station. The row is written whole without it, and the holder is named.
TEST(ProductionRecord, AReaderHoldingItsLockCannotHoldUpTheRows) {
    Workspace work;
    const auto path = work.Path("line.csv");
    auto record = cli::ProductionRecord::Open(path.string(), std::chrono::milliseconds(200));
    ASSERT_TRUE(record.has_value()) << record.error().message;
    const UniqueFd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(reader.Valid());
    ASSERT_EQ(::flock(reader.Get(), LOCK_SH), 0);
    const std::vector<std::string> fields(17, "f");
    const auto held = record->Append(fields);
    ASSERT_TRUE(held.has_value()) << held.error().message;
    EXPECT_FALSE(held->locked);
    EXPECT_NE(held->holder.find("process " + std::to_string(::getpid())), std::string::npos)
        << held->holder;
    ASSERT_EQ(::flock(reader.Get(), LOCK_UN), 0);
    const auto free = record->Append(fields);
    ASSERT_TRUE(free.has_value()) << free.error().message;
    EXPECT_TRUE(free->locked);
    EXPECT_TRUE(free->holder.empty()) << free->holder;
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0], cli::ProductionRecord::kHeader);
    EXPECT_EQ(lines[1], lines[2]) << "both rows whole";
}

// Only a regular file is a production record: a FIFO at its path (as another user may leave in
// a shared directory) is refused at once, read by someone or not, and never holds up the station.
TEST(ProductionRecord, AFifoAtItsPathIsRefusedWithoutWaiting) {
    Workspace work;
    const auto path = work.Path("line.csv");
    ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
    const auto unread = cli::ProductionRecord::Open(path.string());
    ASSERT_FALSE(unread.has_value());
    EXPECT_NE(unread.error().message.find(path.string()), std::string::npos)
        << unread.error().message;
    const UniqueFd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.Valid());
    const auto read = cli::ProductionRecord::Open(path.string());
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().message.find("is not a regular file"), std::string::npos)
        << read.error().message;
}

// The station's state file says what each port is doing, the counts and the last failure with
// what to do; it is replaced whole, so every read while the station writes it is a whole state,
// and station-status prints it for a person.
TEST(StationPort, StationStatusShowsEachPortTheCountsAndTheLastFailure) {
    Workspace work;
    const test::LoopNumbers ports(1);
    ASSERT_TRUE(ports.Held());
    // Every erase of 0x5000 is refused: the update fails with the flash mixed.
    EmulatorProcess bridge({.faults = "status opcode=0x23 status=0xE0 address=0x5000 count=999",
                            .loopNumber = ports[0]});
    ASSERT_TRUE(bridge.Ready());
    const auto image = work.Image("0d0000000031");
    test::SpawnedProgram station(WatchAt(ports, {"--update", image, "--yes", "--json"}),
                                 work.Environment());
    const auto status = [&work](std::vector<std::string> args) {
        args.insert(args.begin(), "station-status");
        return work.Vtxflash(args);
    };
    // Read again and again while the bridge is written: never half a file.
    size_t reads = 0;
    bool updating = false;
    bool ended = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!ended && std::chrono::steady_clock::now() < end) {
        const auto read = status({"--json"});
        if (read.exitCode == 0) {
            const auto state = nlohmann::json::parse(read.out, nullptr, false);
            ASSERT_TRUE(state.is_object()) << read.out;
            ++reads;
            updating = updating || (state["bridges"].contains(bridge.Loop()) &&
                                    state["bridges"][bridge.Loop()]["state"] == "updating");
            ended = state["counts"].value("failed", 0) > 0;
        }
    }
    ASSERT_TRUE(ended) << station.OutputSoFar();
    EXPECT_GT(reads, 0U);
    EXPECT_TRUE(updating) << "a read saw the port updating";
    const auto json = status({"--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const auto state = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(state.is_object()) << json.out;
    EXPECT_EQ(state["running"], true);
    EXPECT_EQ(state["station"], "default");
    EXPECT_EQ(state["image"], image);
    EXPECT_EQ(state["counts"]["failed"], 1) << json.out;
    EXPECT_EQ(state["counts"]["in_progress"], 0) << json.out;
    const auto& port = state["bridges"][bridge.Loop()];
    EXPECT_EQ(port["state"], "idle") << json.out;
    EXPECT_EQ(port["last"]["result"], "failed") << json.out;
    EXPECT_EQ(state["last_failure"]["node"], bridge.Loop()) << json.out;
    EXPECT_NE(state["last_failure"]["reason"].get<std::string>().find("plug it in again"),
              std::string::npos)
        << "what to do: " << json.out;
    const auto text = status({});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("station default on "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("bridges updated 0, unchanged 0, failed 1"), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("last failure: " + bridge.Loop()), std::string::npos) << text.out;

    station.Signal(SIGTERM);
    EXPECT_EQ(station.Wait().exitCode, 2) << "a bridge was left mixed";
    const auto after = nlohmann::json::parse(status({"--json"}).out, nullptr, false);
    ASSERT_TRUE(after.is_object());
    EXPECT_EQ(after["running"], false);
    EXPECT_EQ(after["now"], "stopped");
    // A station never started is said, with what to do.
    const auto none = status({"line7"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_NE(none.err.find("no station called line7"), std::string::npos) << none.err;
    EXPECT_EQ(status({"../etc"}).exitCode, 4) << "a name is a plain word";
}

// A station run as its unit runs it: no terminal, everything from [station NAME] of the
// configuration. attached = update updates the bridge already at its port at the start, and the
// production record named there gets its row.
TEST(StationPort, AStationFromItsConfigurationUpdatesTheBridgeAttachedAtItsStart) {
    Workspace work;
    const auto image = work.Image("0d0000000012");
    const auto report = work.Path("line.csv");
    EmulatorProcess bridge({.loop = true});
    ASSERT_TRUE(bridge.Ready());
    const auto config = work.Path("vtxflash.conf");
    std::ofstream(config) << "[station line1]\nports = " << bridge.Loop() << "\nimage = " << image
                          << "\nreport = " << report.string() << "\nattached = update\n";
    std::filesystem::permissions(config, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_write);
    test::SpawnedProgram station(
        {VTX_FLASH_BIN, "--config", config.string(), "watch", "--station", "line1", "--json"},
        work.Environment());
    ASSERT_TRUE(
        station.WaitForOutput(R"("device":")" + bridge.Loop() + R"(","event":"update-ended")", 120))
        << station.OutputSoFar();
    station.Signal(SIGTERM);
    const auto result = station.Wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(work.Vtxflash({"verify", bridge.Loop(), image}).exitCode, 0)
        << "the bridge attached at the start holds the image";
    std::ifstream rows(report);
    const std::string csv((std::istreambuf_iterator<char>(rows)), std::istreambuf_iterator<char>());
    EXPECT_NE(csv.find(bridge.Loop()), std::string::npos) << csv;
    EXPECT_NE(csv.find(",success,"), std::string::npos) << csv;

    // A station the configuration does not name is a usage error that says what to add.
    const auto unnamed =
        work.Vtxflash({"--config", config.string(), "watch", "--station", "line2"});
    EXPECT_EQ(unnamed.exitCode, 4);
    EXPECT_NE(unnamed.err.find("no [station line2] with an image in " + config.string()),
              std::string::npos)
        << unnamed.err;
}

// Where no journal runs, the test stands in for it at its socket: each datagram of the native
// protocol is one entry of KEY=VALUE lines. Removed, with what it made, however the test ends.
class FakeJournal {
  public:
    static constexpr const char* kSocket = "/run/systemd/journal/socket";
    FakeJournal() {
        for (const char* dir : {"/run/systemd", "/run/systemd/journal"}) {
            if (::mkdir(dir, 0755) == 0) {
                made_.insert(made_.begin(), dir);
            }
        }
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", kSocket);
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~FakeJournal() {
        ::close(fd_);
        if (bound_) {
            ::unlink(kSocket);
        }
        for (const auto& dir : made_) {
            ::rmdir(dir.c_str());
        }
    }
    FakeJournal(const FakeJournal&) = delete;
    FakeJournal& operator=(const FakeJournal&) = delete;
    [[nodiscard]] bool Bound() const { return bound_; }
    // Every entry received so far, each as its fields.
    std::vector<std::map<std::string, std::string>> Entries() {
        std::vector<char> buffer(1 << 16);
        for (ssize_t got = 0; (got = ::recv(fd_, buffer.data(), buffer.size(), 0)) > 0;) {
            std::map<std::string, std::string> entry;
            std::istringstream lines(std::string(buffer.data(), static_cast<size_t>(got)));
            for (std::string line; std::getline(lines, line);) {
                const auto equals = line.find('=');
                if (equals != std::string::npos) {
                    entry[line.substr(0, equals)] = line.substr(equals + 1);
                }
            }
            entries_.push_back(std::move(entry));
        }
        return entries_;
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
    std::vector<std::string> made_;
    std::vector<std::map<std::string, std::string>> entries_;
};

// A station whose standard error is the journal's ($JOURNAL_STREAM names it, as systemd sets it
// for a service) sends each bridge's end as a structured entry: the fixed MESSAGE_ID and the
// bridge's fields, the image's SHA-256 among them.
TEST(StationPort, EachBridgesEndIsAnEntryOfTheJournal) {
    if (std::filesystem::exists(FakeJournal::kSocket)) {
        GTEST_SKIP() << "a journal runs here: its entries are not the test's to read back";
    }
    Workspace work;
    FakeJournal journal;
    ASSERT_TRUE(journal.Bound());
    const auto image = work.Image("0d0000000013");
    EmulatorProcess bridge({.loop = true});
    ASSERT_TRUE(bridge.Ready());
    // JOURNAL_STREAM names the station's standard error (the test's pipe), as systemd names the
    // journal's stream for a service.
    const std::string script =
        "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2); exec \"$0\" \"$@\"";
    test::SpawnedProgram station({"/bin/sh", "-c", script, VTX_FLASH_BIN, "watch", "--update",
                                  image, "--ports", bridge.Loop(), "--yes", "--json"},
                                 work.Environment());
    ASSERT_TRUE(station.WaitForOutput(R"("event":"update-ended")", 120)) << station.OutputSoFar();
    station.Signal(SIGTERM);
    const auto ended = station.Wait();
    EXPECT_EQ(ended.exitCode, 0) << ended.err;
    EXPECT_EQ(ended.err.find("did not take the entry"), std::string::npos) << ended.err;
    const auto entries = journal.Entries();
    const auto entry = std::ranges::find_if(entries, [&](const auto& e) {
        return e.contains("VTXFLASH_NODE") && e.at("VTXFLASH_NODE") == bridge.Loop();
    });
    ASSERT_NE(entry, entries.end()) << entries.size() << " entries";
    EXPECT_EQ(entry->at("MESSAGE_ID"), "3b8e5c1f0a7d4e29b6c0f4a1d2e3c5b7");
    EXPECT_EQ(entry->at("VTXFLASH_RESULT"), "success");
    EXPECT_EQ(entry->at("VTXFLASH_VERSION_BEFORE"), "010000000001");
    EXPECT_EQ(entry->at("VTXFLASH_VERSION_AFTER"), "0d0000000013");
    EXPECT_EQ(entry->at("VTXFLASH_IMAGE"), image);
    EXPECT_EQ(entry->at("VTXFLASH_IMAGE_SHA256").size(), 64U);
    EXPECT_EQ(entry->at("VTXFLASH_IMAGE_CRC32").size(), 8U);
    EXPECT_EQ(entry->at("VTXFLASH_ERROR"), "");
    EXPECT_EQ(entry->at("PRIORITY"), "6");
    for (const char* field :
         {"VTXFLASH_STATION", "VTXFLASH_PORT", "VTXFLASH_SERIAL", "VTXFLASH_WWN",
          "VTXFLASH_TABLE_CRC32", "VTXFLASH_BACKUP", "VTXFLASH_SECONDS", "VTXFLASH_DOWNGRADE"}) {
        EXPECT_TRUE(entry->contains(field)) << field;
    }
    EXPECT_NE(entry->at("MESSAGE").find("bridge " + bridge.Loop()), std::string::npos);

    // Any command that ends a bridge's update does the same: update, outside a station.
    const auto newer = work.Image("0d0000000014");
    const auto update = test::RunProgram(
        {"/bin/sh", "-c", script, VTX_FLASH_BIN, "update", bridge.Loop(), newer, "--yes"}, "",
        work.Environment());
    ASSERT_EQ(update.exitCode, 0) << update.err;
    const auto after = journal.Entries();
    ASSERT_EQ(after.size(), entries.size() + 1) << "one entry for the one bridge";
    EXPECT_EQ(after.back().at("VTXFLASH_NODE"), bridge.Loop());
    EXPECT_EQ(after.back().at("VTXFLASH_STATION"), "");
    EXPECT_EQ(after.back().at("VTXFLASH_VERSION_AFTER"), "0d0000000014");
    EXPECT_EQ(after.back().at("VTXFLASH_RESULT"), "success");
}

// The start question waits on the terminal while the station goes on: a bridge plugged in
// meanwhile is updated at once, and the answer (no) then skips the one asked about, with its row.
TEST(StationPort, ABridgeArrivingWhileTheStartQuestionWaitsIsUpdated) {
    Workspace work;
    const test::LoopNumbers ports(2);
    ASSERT_TRUE(ports.Held());
    const auto image = work.Image("0d0000000011");
    const auto report = work.Path("line.csv");
    const auto typed = work.Path("typed");
    ASSERT_EQ(::mkfifo(typed.c_str(), 0600), 0);
    // Held open for writing first, so the shell's open of it for reading does not wait.
    struct Keyboard {
        int fd;
        ~Keyboard() {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    } keyboard{::open(typed.c_str(), O_RDWR | O_CLOEXEC)};
    ASSERT_GE(keyboard.fd, 0);
    EmulatorProcess before({.loopNumber = ports[0]});
    ASSERT_TRUE(before.Ready());
    std::vector<std::string> environment = work.Environment();
    environment.insert(environment.end(), {"TERM=dumb", "SHELL=/bin/sh"});
    test::SpawnedProgram station(
        {"/bin/sh", "-c",
         "exec /usr/bin/script -qefc \"$0 watch --update $1 --report $2 --ports $4 $5\" /dev/null "
         "< $3",
         VTX_FLASH_BIN, image, report.string(), typed.string(), ports.Node(0), ports.Node(1)},
        environment);
    ASSERT_TRUE(station.WaitForOutput("Update it now?", 60));
    EmulatorProcess arriving({.loopNumber = ports[1]});
    ASSERT_TRUE(arriving.Ready());
    const bool updated = station.WaitForOutput(arriving.Loop() + ": bridges updated 1", 120);
    ASSERT_EQ(::write(keyboard.fd, "n\n", 2), 2);
    const bool skipped =
        station.WaitForOutput(before.Loop() + ": skipped: attached before the station", 60);
    station.Signal(SIGINT);
    const auto result = station.Wait();
    ASSERT_TRUE(updated) << result.out;
    ASSERT_TRUE(skipped) << result.out;
    EXPECT_EQ(work.Vtxflash({"verify", arriving.Loop(), image}).exitCode, 0);
    EXPECT_EQ(work.Vtxflash({"verify", before.Loop(), image}).exitCode, 3) << "never written";
    std::ifstream rows(report);
    const std::string csv((std::istreambuf_iterator<char>(rows)), std::istreambuf_iterator<char>());
    EXPECT_NE(csv.find(",skipped,attached before the station started,"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",success,"), std::string::npos) << csv;
}

// A station at one port, on a terminal, with standard output redirected as a line's wrapper
// does: a bridge already attached at its port is updated once the operator said so (--yes); one
// at another port is named, never sent a command and never written. The terminal keeps a line for
// the bridge's end and the counts; the log and the production record name the bridge and its
// outcome.
TEST(StationPort, AtItsPortWithOutputRedirectedTheOperatorSeesEachEnd) {
    Workspace work;
    const auto image = work.Image("0d0000000007");
    const auto record = work.Path("station.out");
    const auto log = work.Path("station.log");
    const auto report = work.Path("line.csv");
    const auto pidFile = work.Path("station.pid");
    const auto flashOutside = work.Path("outside.bin").string();
    const auto outsideBefore = work.BridgeFlash("0f0000000001", "outside.bin", 3);
    EmulatorProcess inside({.loop = true});
    ASSERT_TRUE(inside.Ready());
    EmulatorProcess outside({.loop = true, .flashPath = flashOutside});
    ASSERT_TRUE(outside.Ready());
    std::vector<std::string> environment = work.Environment();
    environment.insert(environment.end(), {"TERM=xterm", "SHELL=/bin/sh", "NO_COLOR=1"});
    test::SpawnedProgram terminal(
        {"/usr/bin/script", "-qefc",
         "echo $$ > '" + pidFile.string() + "'; exec '" + VTX_FLASH_BIN + "' watch --update '" +
             image + "' --ports '" + inside.Loop() + "' --yes --log '" + log.string() +
             "' --report '" + report.string() + "' > '" + record.string() + "'",
         "/dev/null"},
        environment);
    const auto read = [](const std::filesystem::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    bool ended = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!ended && std::chrono::steady_clock::now() < end) {
        ended = read(record).find(inside.Loop() + ": bridges updated 1") != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    pid_t station = 0;
    std::ifstream(pidFile) >> station;
    ASSERT_GT(station, 0);
    ::kill(station, SIGINT);
    const auto result = terminal.Wait();
    const std::string lines = read(record);
    ASSERT_TRUE(ended) << lines << result.out;
    EXPECT_EQ(result.exitCode, 0) << result.out;

    // The terminal: the end line stays, with the versions, and the counts.
    char updated[96];
    std::snprintf(updated, sizeof updated, "%-16s UPDATED   010000000001 -> 0d0000000007",
                  inside.Loop().c_str());
    EXPECT_NE(result.out.find(updated), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("remove the bridge"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(
                  "bridges updated 1, unchanged 0, failed 0, stopped 0, skipped 0, in progress 0"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(outside.Loop()), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("\x1b[32m"), std::string::npos) << "no colour with NO_COLOR";
    // The record on standard output, without terminal codes.
    EXPECT_NE(lines.find(outside.Loop() + ": outside the station's ports"), std::string::npos)
        << lines;
    EXPECT_EQ(lines.find(outside.Loop() + ": updating"), std::string::npos) << lines;
    EXPECT_EQ(lines.find('\x1b'), std::string::npos) << lines;
    EXPECT_EQ(outside.Status()["packets"], 0) << "a disk outside the ports is not even probed";
    outside.Stop();
    EXPECT_EQ(test::ReadBytes(flashOutside), outsideBefore) << "the other port is never written";
    // The log: the bridge's outcome, versions and image.
    const std::string logged = read(log);
    EXPECT_NE(logged.find(inside.Loop() + ": UPDATED"), std::string::npos) << logged;
    EXPECT_NE(logged.find("010000000001 -> 0d0000000007"), std::string::npos) << logged;
    // The production record: the header once and one row naming the bridge.
    std::istringstream csv(read(report));
    std::vector<std::string> rows;
    for (std::string row; std::getline(csv, row);) {
        rows.push_back(row);
    }
    ASSERT_EQ(rows.size(), 2U) << read(report);
    EXPECT_EQ(rows[0], "start,end,host,port,node,serial,wwn,version_before,version_after,image,"
                       "image_crc32,table_crc32,backup,result,error,duration_s,downgrade");
    EXPECT_TRUE(rows[1].ends_with(",")) << "an upgrade is no downgrade: " << rows[1];
    EXPECT_NE(rows[1].find("," + inside.Loop() + ","), std::string::npos) << rows[1];
    EXPECT_NE(rows[1].find(",010000000001,0d0000000007," + image + ","), std::string::npos)
        << rows[1];
    EXPECT_NE(rows[1].find(",success,"), std::string::npos) << rows[1];
}

} // namespace
} // namespace vtx
