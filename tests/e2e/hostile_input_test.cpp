// What a careless or hostile user gives vtxflash: impossible paths, endless or unreadable images,
// damaged records, closed pipes. Each ends with its documented exit code and a message, never
// with a crash (134), a pipe signal (141) or a hang, and never with a changed flash.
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

TEST(HostileInput, EachEndsWithItsDocumentedExitCode) {
    Workspace work;
    EmulatorProcess emulator({});
    ASSERT_TRUE(emulator.Ready());
    const std::string disk = emulator.Disk();
    const auto image = work.Image("0e0000000001");

    const std::string longPath = "/tmp/" + std::string(10000, 'a');
    const auto loop = work.Path("loop");
    std::filesystem::create_symlink(loop, loop); // resolving it never ends
    const auto file = work.Path("plain-file");
    std::ofstream(file) << "not a directory";
    const auto fifo = work.Path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0); // nobody ever writes: a read would block
    const auto history = work.Path("state/vtxflash/history.json");
    std::filesystem::create_directories(history.parent_path());

    struct Case {
        const char* what;
        std::string history; // written to the history file first, when not empty
        std::vector<std::string> args;
        int exitCode;
        std::string message; // on standard error
    };
    const std::vector<Case> cases{
        // Paths
        {"a backup path of 10,000 characters",
         "",
         {"backup", disk, longPath},
         1,
         "File name too long"},
        {"a backup path that loops", "", {"backup", disk, (loop / "x").string()}, 1, "loop"},
        {"a backup inside a regular file",
         "",
         {"backup", disk, (file / "x").string()},
         1,
         "Not a directory"},
        {"an update whose backup path is too long",
         "",
         {"update", disk, image, "--yes", "--backup", longPath},
         1,
         "File name too long"},
        {"a log that cannot be opened",
         "",
         {"update", disk, image, "--yes", "--log", (file / "log").string()},
         4,
         "log"},
        // Images
        {"an image that cannot be read", "", {"update", disk, "/proc/self/mem", "--yes"}, 1, ""},
        {"an endless image", "", {"update", disk, "/dev/zero", "--yes"}, 1, "/dev/zero"},
        {"an image that never ends arriving", "", {"verify", disk, fifo.string()}, 1, "fifo"},
        {"mode data that is a directory",
         "",
         {"mode-change", disk, work.Path("").string()},
         1,
         "directory"},
        {"mode data that is a FIFO", "", {"mode-change", disk, fifo.string()}, 1, "fifo"},
        // Damaged records: set aside with a warning, and the command goes on
        {"a history of numbers",
         "[1,2,3]",
         {"update", disk, image, "--yes", "--no-backup"},
         0,
         "set aside"},
        {"a history record whose id is a number", R"([{"id":5}])", {"history"}, 0, ""},
        {"a history record whose end is null",
         R"([{"ended":null}])",
         {"update", disk, image, "--yes", "--no-backup"},
         0,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.history.empty()) {
            std::ofstream(history) << c.history;
        }
        const auto result = work.Vtxflash(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        if (c.exitCode != 0) {
            EXPECT_NE(result.err.find("vtxflash: "), std::string::npos) << "a message says why";
        }
    }
    EXPECT_EQ(emulator.Status()["violations"].size(), 0U);
}

TEST(HostileInput, AFailingCommandWithJsonPrintsOneObjectWithItsError) {
    Workspace work;
    EmulatorProcess emulator({});
    ASSERT_TRUE(emulator.Ready());
    const auto result = work.Vtxflash(
        {"update", emulator.Disk(), work.Path("missing.bin").string(), "--yes", "--json"});
    EXPECT_EQ(result.exitCode, 1);
    const auto json = nlohmann::json::parse(result.out, nullptr, false);
    ASSERT_TRUE(json.is_object()) << result.out;
    EXPECT_EQ(json["exit_code"], 1);
    EXPECT_NE(json["error"].get<std::string>().find("missing.bin"), std::string::npos);
}

TEST(HostileInput, AClosedPipeNeverEndsAnUpdate) {
    // Progress and results written into a pipe whose reader is gone: every write fails with
    // EPIPE, and the update goes on to its end all the same.
    Workspace work;
    EmulatorProcess emulator({});
    ASSERT_TRUE(emulator.Ready());
    const auto image = work.Image("0e0000000002");
    const std::string command =
        std::string("\"$0\" update \"$1\" \"$2\" --yes 2>&1 | true; ") + "exit ${PIPESTATUS[0]}";
    const auto result =
        test::RunProgram({"/bin/bash", "-c", command, VTX_FLASH_BIN, emulator.Disk(), image}, "",
                         work.Environment());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(work.Vtxflash({"verify", emulator.Disk(), image}).exitCode, 0);
    EXPECT_EQ(work.History()[0]["result"], "success");
}

// Standard descriptors closed by the caller, and a standard output with no room: the backup file
// never takes a standard descriptor's place, and a result that is lost is a failure.
TEST(HostileInput, ClosedOrFullStandardDescriptors) {
    Workspace work;
    EmulatorProcess emulator({});
    ASSERT_TRUE(emulator.Ready());
    struct Case {
        const char* what;
        std::string redirections; // for the shell
        const char* file;         // the backup file made, "" for none
        int exitCode;
        const char* err; // part of standard error, "" for any
    };
    const Case cases[] = {
        {"standard error closed", "2>&-", "closed-err.bin", 0, ""},
        {"all three closed", "0<&- 1>&- 2>&-", "closed-all.bin", 0, ""},
        {"standard output full", ">/dev/full", "", 1, "could not be written to standard output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = std::string(c.file).empty() ? "" : work.Path(c.file).string();
        const std::string command = file.empty()
                                        ? "exec \"$0\" version \"$1\" " + c.redirections
                                        : "exec \"$0\" backup \"$1\" \"$2\" -v " + c.redirections;
        const auto result =
            test::RunProgram({"/bin/sh", "-c", command, VTX_FLASH_BIN, emulator.Disk(), file}, "",
                             work.Environment());
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        if (!file.empty()) {
            EXPECT_EQ(std::filesystem::file_size(file), 0xF000U)
                << "the backup holds the flash and nothing else";
        }
    }
}

// A process holding a device's lease is named by the kernel's word, and a name it chose for
// itself (its command name) reaches the terminal only with its control characters escaped.
TEST(HostileInput, TheHolderOfALeaseIsShownWithoutItsControlCharacters) {
    Workspace work;
    EmulatorProcess emulator({});
    ASSERT_TRUE(emulator.Ready());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::prctl(PR_SET_NAME, "\x1b]0;owned\x07", 0, 0, 0);
        const int fd = ::open(emulator.Disk().c_str(), O_RDONLY | O_CLOEXEC);
        const char held = SetByteLock(fd, LockByte::ExclusiveLease, true) ? 'y' : 'n';
        (void)!::write(ready[1], &held, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(held, 'y');
    const auto result =
        work.Vtxflash({"update", emulator.Disk(), work.Image("0e0000000003"), "--yes"});
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("is busy: process " + std::to_string(child) +
                              " (\\x1B]0;owned\\x07) of user root is changing the bridge"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << "no raw escape reaches the terminal";
    EXPECT_EQ(emulator.Status()["flash_erases"], 0);
    EXPECT_EQ(work.Vtxflash({"version", emulator.Disk()}).exitCode, 0)
        << "and the lease ends with its holder";
}

// Someone holds the device's exchange lock and never lets go (a stopped or hung process that has
// the disk open): a command waits a bounded time, then says the device is busy and who holds it.
TEST(HostileInput, AnExchangeLockHeldForEverEndsInBusy) {
    Workspace work;
    EmulatorProcess emulator({});
    ASSERT_TRUE(emulator.Ready());
    UniqueFd exchange(::open(emulator.Disk().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(exchange.Valid());
    ASSERT_EQ(::flock(exchange.Get(), LOCK_EX | LOCK_NB), 0);
    const auto result = work.Vtxflash({"version", emulator.Disk()});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.err.find("is busy: process " + std::to_string(::getpid()) +
                              " (e2e_tests) of user root has held its exchange lock"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(emulator.Status()["packets"], 0) << "nothing was sent while the lock was held";
    exchange = UniqueFd();
    EXPECT_EQ(work.Vtxflash({"version", emulator.Disk()}).exitCode, 0) << "and works once free";
}

// The locks live on the device itself: an update leaves no file in a shared lock directory. Run
// in a private mount namespace with its own empty /run/lock.
TEST(HostileInput, AnUpdateKeepsNoLockFileInASharedDirectory) {
    Workspace work;
    EmulatorProcess emulator({});
    ASSERT_TRUE(emulator.Ready());
    const std::string script =
        "mount -t tmpfs tmpfs /run/lock && chmod 1777 /run/lock && \"$0\" update \"$1\" \"$2\" "
        "--yes >&2 && ls -A /run/lock";
    const auto result =
        test::RunProgram({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh",
                          "-c", script, VTX_FLASH_BIN, emulator.Disk(), work.Image("0e0000000004")},
                         "", work.Environment());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "") << "nothing was left there";
    EXPECT_GT(emulator.Status()["flash_erases"].get<int>(), 0);
}

// Another user makes the lease file before root's update and deletes it during the update: root
// replaces a file it does not own before it locks, so the user cannot delete it, and a second
// update is refused as busy.
// --log as root: a link that another user put in a shared directory, and a FIFO, are refused
// before anything runs (no file is appended to through the link, and the run never blocks on the
// FIFO); a log on a full file system is said once and the run goes on with exit 0.
TEST(HostileInput, TheLogIsARegularFileAndAFullOneIsSaid) {
    Workspace work;
    const auto shared = test::MakeTempDir("vtx-log-dir");
    struct Remove {
        std::filesystem::path path;
        ~Remove() {
            (void)test::RunProgram({"/bin/umount", (path / "tiny").string()});
            std::filesystem::remove_all(path);
        }
    } remove{shared};
    std::filesystem::permissions(shared,
                                 std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    const auto target = work.Path("root-file.txt");
    std::ofstream(target) << "root's\n";
    const auto link = shared / "run.log";
    std::filesystem::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    const auto linked = work.Vtxflash({"history", "--log", link.string()});
    EXPECT_EQ(linked.exitCode, 4) << linked.err;
    std::ifstream after(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), "root's\n");

    const auto fifo = shared / "fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto fromFifo = work.Vtxflash({"history", "--log", fifo.string()});
    EXPECT_EQ(fromFifo.exitCode, 4);
    EXPECT_NE(fromFifo.err.find("not a regular file"), std::string::npos) << fromFifo.err;

    const auto tiny = shared / "tiny";
    std::filesystem::create_directory(tiny);
    ASSERT_EQ(
        test::RunProgram({"/bin/mount", "-t", "tmpfs", "-o", "size=4k", "tmpfs", tiny.string()})
            .exitCode,
        0);
    // Filled to the last block (dd stops at "No space left").
    (void)test::RunProgram(
        {"/bin/dd", "if=/dev/zero", "of=" + (tiny / "fill").string(), "bs=1k", "count=8"});
    std::ofstream((tiny / "run.log").string()).close();
    const auto full = work.Vtxflash({"history", "--log", (tiny / "run.log").string()});
    EXPECT_EQ(full.exitCode, 0) << full.err;
    EXPECT_NE(full.err.find("could not be written: No space left on device"), std::string::npos)
        << full.err;
}

} // namespace
} // namespace vtx
