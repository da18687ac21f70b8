// What another user of the machine can do to vtxflash and root's updates: hold the device's
// locks, hold a node's lock mid-sector, read the machine record during an update, see root's
// unfinished update; and names that are not UTF-8.
#include "emulator_process.hpp"
#include "store/history_store.hpp"
#include "workspace.hpp"

#include "base/device_identity.hpp"
#include "base/device_locks.hpp"
#include "base/unique_fd.hpp"
#include "update/json_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vtx {
namespace {

using test::EmulatorProcess;
using test::Workspace;

// A user of the machine made for one test, removed with every process of theirs however the test
// ends (one left by a test killed at its time limit is removed by the next). They cannot read the
// emulated bridges' disks.
class OtherUser {
  public:
    OtherUser() : name_("vtxlock" + std::to_string(::getpid())) {
        for (const auto& left : test::LeftTestUsers({"vtxlock"})) {
            test::RemoveTestUser(left);
        }
        const auto added =
            test::RunProgram({"/usr/sbin/useradd", "-M", "-s", "/usr/sbin/nologin", name_});
        made_ = added.exitCode == 0;
        EXPECT_TRUE(made_) << added.err;
    }
    ~OtherUser() { test::RemoveTestUser(name_); }
    OtherUser(const OtherUser&) = delete;
    OtherUser& operator=(const OtherUser&) = delete;

    [[nodiscard]] bool Made() const { return made_; }
    [[nodiscard]] const std::string& Name() const { return name_; }
    // argv run as this user, with no group of root's.
    [[nodiscard]] std::vector<std::string> As(const std::vector<std::string>& argv) const {
        std::vector<std::string> command{"/usr/bin/setpriv", "--reuid=" + name_, "--regid=" + name_,
                                         "--init-groups", "--"};
        command.insert(command.end(), argv.begin(), argv.end());
        return command;
    }

  private:
    std::string name_;
    bool made_ = false;
};

// What a hostile user tries: lock every file the tools once kept their device locks in (made if
// missing), every node and file of the device, and hold them for a minute.
constexpr const char* kHoldEveryLock = R"(
import fcntl, os, sys, time
held = 0
for path in sys.argv[1:]:
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o666) if path.startswith('/run/lock/') \
            else os.open(path, os.O_RDONLY)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        held += 1
    except OSError as error:
        print('not held:', path, error.strerror, flush=True)
print('holding', held, flush=True)
time.sleep(60)
)";

// Another user, who cannot read the disk, tries to hold every lock of a loop device's bridge,
// before root's update and while it runs: the update ends exact, with exit 0.
TEST(HostileInput, AnotherUserCannotHoldAnyLockOfTheDevice) {
    OtherUser other;
    ASSERT_TRUE(other.Made());
    Workspace work;
    EmulatorProcess emulator({.loop = true, .delay = 20});
    ASSERT_TRUE(emulator.Ready());
    const auto identity = IdentifyDevice(emulator.Loop());
    ASSERT_TRUE(identity.has_value());
    // Where the lock files were: the directory the machine may still have, as a user finds it.
    const std::filesystem::path shared = "/run/lock/vtxflash";
    const bool madeShared = !std::filesystem::exists(shared);
    if (madeShared) {
        std::filesystem::create_directory(shared);
        std::filesystem::permissions(shared, std::filesystem::perms::all |
                                                 std::filesystem::perms::sticky_bit);
    }
    std::vector<std::string> targets{"/usr/bin/python3", "-c", kHoldEveryLock, emulator.Loop(),
                                     emulator.Disk()};
    for (const auto& key : identity->keys) {
        std::string name = key;
        std::ranges::replace(name, ':', '-');
        for (const char* suffix : {".exchange", ".lease", ".want"}) {
            targets.push_back((shared / (name + suffix)).string());
        }
    }
    struct Case {
        const char* when;
        bool before;
    };
    int run = 0;
    for (const auto& c : {Case{"before the update", true}, Case{"while it runs", false}}) {
        SCOPED_TRACE(c.when);
        const auto image = work.Image("0e000000000" + std::to_string(++run));
        std::unique_ptr<test::SpawnedProgram> holder;
        if (c.before) {
            holder = std::make_unique<test::SpawnedProgram>(other.As(targets));
            ASSERT_TRUE(holder->WaitForOutput("holding", 30));
        }
        test::SpawnedProgram update({VTX_FLASH_BIN, "update", emulator.Loop(), image, "--yes"},
                                    work.Environment());
        if (!c.before) {
            ASSERT_TRUE(update.WaitForOutput("Status: 1", 120, "Backup of the flash saved"));
            holder = std::make_unique<test::SpawnedProgram>(other.As(targets));
            ASSERT_TRUE(holder->WaitForOutput("holding", 30));
        }
        EXPECT_NE(holder->OutputSoFar().find("not held: " + emulator.Loop() + " Permission denied"),
                  std::string::npos)
            << holder->OutputSoFar();
        const auto done = update.Wait();
        holder->Signal(SIGKILL);
        (void)holder->Wait();
        EXPECT_EQ(done.exitCode, 0) << done.err;
        EXPECT_EQ(work.Vtxflash({"verify", emulator.Loop(), image}).exitCode, 0)
            << "the flash holds the image, whole";
    }
    for (const auto& target : std::vector<std::string>(targets.begin() + 5, targets.end())) {
        std::filesystem::remove(target);
    }
    if (madeShared) {
        std::filesystem::remove(shared);
    }
}
// A user with a read right on the node (as a login grants) takes its lock after the first erase
// and keeps it: root's update never splits a sector. It stops short of the sector it could not
// start, leaving every sector whole (none erased or partly written), and finishes exact once the
// lock is let go.
TEST(HostileInput, AReaderHoldingTheNodesLockNeverSplitsASector) {
    OtherUser other;
    ASSERT_TRUE(other.Made());
    Workspace work;
    EmulatorProcess emulator({.loop = true, .delay = 20});
    ASSERT_TRUE(emulator.Ready());
    ASSERT_EQ(
        test::RunProgram({"/usr/bin/setfacl", "-m", "u:" + other.Name() + ":r", emulator.Loop()})
            .exitCode,
        0);
    const auto image = work.Image("0e0000000009");
    test::SpawnedProgram update({VTX_FLASH_BIN, "update", emulator.Loop(), image, "--yes"},
                                work.Environment());
    ASSERT_TRUE(update.WaitForOutput("Status: 1", 120, "Backup of the flash saved"));
    // Waits for the node's lock (between two sectors) and keeps it.
    constexpr const char* kWaitAndHold = R"(
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.flock(fd, fcntl.LOCK_EX)
print('holding 1', flush=True)
time.sleep(60)
)";
    test::SpawnedProgram holder(
        other.As({"/usr/bin/python3", "-c", kWaitAndHold, emulator.Loop()}));
    ASSERT_TRUE(holder.WaitForOutput("holding 1", 30)) << holder.OutputSoFar();
    const auto cut = update.Wait();
    holder.Signal(SIGKILL);
    (void)holder.Wait();
    (void)test::RunProgram({"/usr/bin/setfacl", "-x", "u:" + other.Name(), emulator.Loop()});
    // Stopped short of a sector it could not start, or finished once the holder let go: never a
    // sector left erased or partly written.
    EXPECT_EQ(cut.err.find("erased or partly written"), std::string::npos) << cut.err;
    EXPECT_NE((cut.out + cut.err).find("waiting for " + emulator.Loop() + ": process "),
              std::string::npos)
        << "the wait is said, with its holder: " << cut.out << cut.err;
    if (cut.exitCode != 0) {
        EXPECT_NE(cut.err.find("erasing the sector"), std::string::npos) << cut.err;
    }
    const auto again = work.Vtxflash({"update", emulator.Loop(), image, "--yes"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(work.Vtxflash({"verify", emulator.Loop(), image}).exitCode, 0)
        << "the flash holds the image, whole";
}

// Another user takes read locks on every file of root's machine record it can open, over and
// over while root updates (SQLite's writer waits on such a lock): root's database is closed to
// them, its snapshot is never written in place, and root's update runs as it would alone, every
// mark and its end in the machine record, with nothing left open.
TEST(HostileInput, AReaderOfTheMachineRecordCannotHoldUpRootsUpdate) {
    OtherUser other;
    ASSERT_TRUE(other.Made());
    Workspace work;
    const test::SharedTool sharedTool("vtx-machine");
    const std::string machine = (sharedTool.Dir() / "record").string();
    const std::vector<std::string> environment = {"XDG_STATE_HOME=" + work.Path("state").string(),
                                                  "VTXFLASH_SYSTEM_STATE_DIR=" + machine};
    EmulatorProcess emulator({.loop = true, .delay = 5});
    ASSERT_TRUE(emulator.Ready());
    const auto first = test::RunProgram(
        {VTX_FLASH_BIN, "update", emulator.Loop(), work.Image("0e0000000011"), "--yes"}, "",
        environment);
    ASSERT_EQ(first.exitCode, 0) << first.err;
    // Looks again as soon as a file appears in the directory (a copy being written beside the
    // snapshot lives for milliseconds), and holds one lock on each file it can open. A copy it
    // held while SQLite still wrote it would fail that write: the update's notices say so. Once
    // the copy is whole it is opened to everyone, and holding it then is harmless.
    constexpr const char* kLockWhatOpens = R"(
import ctypes, fcntl, os, select, struct, sys, time
libc = ctypes.CDLL(None, use_errno=True)
watch = libc.inotify_init1(os.O_NONBLOCK)
libc.inotify_add_watch(watch, sys.argv[1].encode(), 0x100 | 0x80)  # created, moved in
held, said = {}, False
def hold(path):
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError as error:
        if not said:
            print('not held:', path, error.strerror, flush=True)
        return
    inode = os.fstat(fd).st_ino  # a held file keeps its inode
    if inode in held:
        os.close(fd)
        return
    try:
        fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        held[inode] = fd
        print('held:', path, flush=True)
    except OSError:
        os.close(fd)
end = time.time() + 60
while time.time() < end:
    for name in os.listdir(sys.argv[1]):
        hold(os.path.join(sys.argv[1], name))
    if not said:
        print('holding', len(held), flush=True)
        said = True
    select.select([watch], [], [], 0.05)
    try:
        events = os.read(watch, 65536)
    except BlockingIOError:
        events = b''
    while events:  # the new names first, before looking at the rest
        length = struct.unpack_from('iIII', events)[3]
        name = events[16:16 + length].rstrip(b'\0')
        hold(os.path.join(sys.argv[1].encode(), name).decode(errors='replace'))
        events = events[16 + length:]
)";
    test::SpawnedProgram holder(other.As({"/usr/bin/python3", "-c", kLockWhatOpens, machine}));
    ASSERT_TRUE(holder.WaitForOutput("holding", 30)) << holder.OutputSoFar();
    const std::string image = work.Image("0e0000000012");
    const auto update = test::RunProgram(
        {VTX_FLASH_BIN, "update", emulator.Loop(), image, "--yes", "--json"}, "", environment);
    holder.Signal(SIGKILL);
    const std::string held = holder.Wait().out;
    for (const char* file : {"/machine.db ", "/machine.db-wal ", "/machine.db-shm "}) {
        EXPECT_NE(held.find("not held: " + machine + file + "Permission denied"), std::string::npos)
            << file << held;
    }
    ASSERT_EQ(update.exitCode, 0) << update.err;
    const auto json = nlohmann::json::parse(update.out, nullptr, false);
    ASSERT_TRUE(json.is_object()) << update.out;
    for (const auto& notice : json.value("notices", nlohmann::json::array())) {
        EXPECT_NE(notice.value("kind", ""), "not-in-machine-record") << notice.dump() << held;
        EXPECT_NE(notice.value("kind", ""), "machine-copy-behind") << notice.dump() << held;
    }
    for (const auto& [file, access] : {std::pair{"/machine.db", StoreAccess::ReadOnly},
                                       {"/machine-open.db", StoreAccess::Snapshot}}) {
        auto left = HistoryStore::Open(machine + file, access, StoreVisibility::Private);
        ASSERT_TRUE(left.has_value()) << left.error().message;
        EXPECT_TRUE(left->OpenHeads().value().empty()) << file << ": nothing is left open";
    }
    EXPECT_EQ(test::RunProgram({VTX_FLASH_BIN, "verify", emulator.Loop(), image}, "", environment)
                  .exitCode,
              0);
}

// File names are bytes. An image and a backup whose names are not UTF-8: the JSON result is
// printed (the stray bytes escaped, the exact bytes beside them), the history keeps the exact
// name, and after a power cut the restore advice names the real file, never "nothing was done".
TEST(HostileInput, FileNamesThatAreNotUtf8) {
    Workspace work;
    const auto flash = work.Path("flash.bin").string();
    const std::string image = work.Path("caf\xe9-image.bin").string();
    std::filesystem::copy_file(work.Image("0c0000000001"), image);
    const std::string backup = work.Path("backup-\xff\xfe.bin").string();
    {
        EmulatorProcess emulator(
            {.flashPath = flash,
             .faults = "powercut after=" + std::to_string(1 + 480 + 4 * 65 + 20)});
        ASSERT_TRUE(emulator.Ready());
        const auto cut = work.Vtxflash(
            {"update", emulator.Disk(), image, "--yes", "--json", "--backup", backup});
        EXPECT_EQ(cut.exitCode, 2) << cut.err;
        EXPECT_EQ(cut.err.find("nothing more was done"), std::string::npos) << cut.err;
        EXPECT_NE(cut.err.find(backup), std::string::npos) << "the advice names the real file";
        const auto json = nlohmann::json::parse(cut.out, nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << cut.out;
        EXPECT_EQ(json["outcome"], "failed");
        EXPECT_EQ(BytesMember(json, "restore_backup"), backup);
        EXPECT_EQ(std::filesystem::file_size(backup), 0xF000U);
    }
    EmulatorProcess restarted({.flashPath = flash});
    ASSERT_TRUE(restarted.Ready());
    const auto again = work.Vtxflash({"update", restarted.Disk(), image, "--yes", "--json"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.err.find(backup), std::string::npos)
        << "the warning about the unfinished update names the real backup: " << again.err;
    const auto json = nlohmann::json::parse(again.out, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << again.out;
    EXPECT_EQ(json["outcome"], "success");
    const auto history = work.History();
    ASSERT_EQ(history.size(), 2U);
    EXPECT_EQ(BytesMember(history[1], "backup"), backup) << "the cut update, older";
    EXPECT_EQ(BytesMember(history[0], "image"), image);
}

// The state of a bridge belongs to the bridge: an update root left unfinished is warned about
// when another user asks for the version, with the backup that undoes it, in text and JSON; once
// that user finishes it, no one is warned.
TEST(HostileInput, AnUnfinishedUpdateOfRootIsSeenByAnotherUser) {
    Workspace work;
    const test::SharedTool sharedTool("vtx-machine");
    const auto& shared = sharedTool.Dir();
    const std::string tool = sharedTool.Tool();
    const std::string machine = (shared / "record").string();
    std::vector<std::string> environment = {"XDG_STATE_HOME=" + work.Path("state").string(),
                                            "VTXFLASH_SYSTEM_STATE_DIR=" + machine};
    // The erase of 0x5000 is refused three times, the retries of one update: that update
    // fails with the flash mixed, and the bridge stays (a restarted bridge is another device).
    EmulatorProcess emulator(
        {.loop = true, .faults = "status opcode=0x23 status=0xE0 address=0x5000 count=3"});
    ASSERT_TRUE(emulator.Ready());
    const std::string loop = emulator.Loop();
    const auto image = work.Image("0f0000000001");
    const auto cut =
        test::RunProgram({tool, "update", loop, image, "--yes", "--json"}, "", environment);
    ASSERT_EQ(cut.exitCode, 2) << cut.err;
    const std::string backup = nlohmann::json::parse(cut.out)["restore_backup"];
    ASSERT_FALSE(backup.empty());
    for (const auto& [file, mode] : {std::pair{"/machine.db", 0600U},
                                     {"/machine.db-wal", 0600U},
                                     {"/machine.db-shm", 0600U},
                                     {"/machine-open.db", 0644U}}) {
        struct stat record {};
        ASSERT_EQ(::stat((machine + file).c_str(), &record), 0) << file;
        EXPECT_EQ(record.st_mode & 0777U, mode)
            << file << ": root's database is root's alone, every user reads the snapshot";
    }
    // nobody reads the node through a grant of its own, taken back however the test ends.
    ASSERT_EQ(test::RunProgram({"/usr/bin/setfacl", "-m", "u:65534:r", loop}).exitCode, 0);
    struct Revoke {
        std::string node;
        // The test's own loop device had no ACL before: none is left (no mask either).
        ~Revoke() { (void)test::RunProgram({"/usr/bin/setfacl", "-b", node}); }
    } revoke{loop};
    const std::vector<std::string> userEnvironment = {"XDG_STATE_HOME=/nonexistent/state",
                                                      "VTXFLASH_SYSTEM_STATE_DIR=" + machine};
    const auto asNobody = [&](std::vector<std::string> argv) {
        std::vector<std::string> command{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups", tool};
        command.insert(command.end(), argv.begin(), argv.end());
        return test::RunProgram(command, "", userEnvironment);
    };
    const auto text = asNobody({"version", loop});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.err.find("an earlier update of " + loop), std::string::npos) << text.err;
    EXPECT_NE(text.err.find("vtxflash restore " + loop + " " + backup), std::string::npos)
        << text.err;
    const auto json = asNobody({"version", loop, "--json"});
    const auto parsed = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << json.out << json.err;
    EXPECT_EQ(parsed["unfinished"], true);
    EXPECT_EQ(parsed["restore_backup"], backup);
    EXPECT_EQ(asNobody({"update", loop, work.Image("0f0000000002"), "--yes"}).exitCode, 1)
        << "and cannot write the machine's record (nor update without its own record)";

    // With a history of its own, the user finishes root's update. The machine's record stays
    // open (only root writes it), yet the flash holds that update's target: neither the user
    // nor root is warned, and no one is advised to restore the old backup.
    const auto home = shared / "nobody-state";
    std::filesystem::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    const auto asNobodyAtHome = [&](std::vector<std::string> argv) {
        std::vector<std::string> command{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups", tool};
        command.insert(command.end(), argv.begin(), argv.end());
        return test::RunProgram(
            command, "",
            {"XDG_STATE_HOME=" + home.string(), "VTXFLASH_SYSTEM_STATE_DIR=" + machine});
    };
    const auto ownImage = home / "image.bin"; // the user's own copy of the same image
    std::filesystem::copy_file(image, ownImage);
    ASSERT_EQ(::chown(ownImage.c_str(), 65534, 65534), 0);
    const auto finished = asNobodyAtHome({"update", loop, ownImage.string(), "--yes"});
    ASSERT_EQ(finished.exitCode, 0) << finished.err;
    for (const auto& [who, result] :
         {std::pair{"the user", asNobodyAtHome({"version", loop, "--json"})},
          {"root", test::RunProgram({tool, "version", loop, "--json"}, "", environment)}}) {
        SCOPED_TRACE(who);
        EXPECT_EQ(nlohmann::json::parse(result.out, nullptr, false)["unfinished"], false)
            << result.out;
        EXPECT_EQ(result.err.find("an earlier update"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("vtxflash restore"), std::string::npos) << result.err;
    }

    // Root runs it too (nothing left to write): the machine's record is ended for everyone.
    ASSERT_EQ(test::RunProgram({tool, "update", loop, image, "--yes"}, "", environment).exitCode,
              0);
    auto left = HistoryStore::Open(machine + "/machine.db", StoreAccess::ReadOnly,
                                   StoreVisibility::Private);
    ASSERT_TRUE(left.has_value()) << left.error().message;
    EXPECT_TRUE(left->OpenHeads().value().empty()) << "nothing is open";
    const auto after = asNobody({"version", loop, "--json"});
    EXPECT_EQ(nlohmann::json::parse(after.out, nullptr, false)["unfinished"], false) << after.out;
    EXPECT_EQ(after.err.find("an earlier update"), std::string::npos) << after.err;
}

} // namespace
} // namespace vtx
