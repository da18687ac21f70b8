// The access grant for real: the user who logs in alone gets read access through sudo and
// setfacl, a grant left by a killed watch is taken back, a failed or hung sudo is said.
#include "discovery/login.hpp"
#include "emulator_process.hpp"
#include "grant_support.hpp"
#include "workspace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <pwd.h>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace vtx {
namespace {

using namespace grant_test;

TEST(AccessGrant, GivesTheUserWhoLogsInAloneReadAccess) {
    GrantUsers users;
    ASSERT_NE(GrantUsers::Uid(users.Granted()), 0U);
    test::Workspace work;
    const test::SharedTool sharedTool("vtx-grant");
    const auto& shared = sharedTool.Dir();
    const std::string tool = sharedTool.Tool();
    const auto log = (shared / "watch.log").string();
    std::ofstream(log).close();
    ::chown(log.c_str(), GrantUsers::Uid(users.Granted()), 0);

    EmulatorProcess emulator({.loop = true});
    ASSERT_TRUE(emulator.Ready());
    const std::string node = emulator.Loop();
    (void)RunProgram({"/usr/bin/setfacl", "-b", node}); // whatever an earlier run left
    // The node outlives the loop device and its ACL outlives the user, whose uid comes back for
    // the next user made: the grant is taken back however the test ends.
    struct Revoke {
        std::string node;
        ~Revoke() { (void)RunProgram({"/usr/bin/setfacl", "-b", node}); }
    } revoke{node};

    auto identifyAs = [&](const std::string& user) {
        return RunProgram(GrantUsers::As(user, {tool, "identify", node}));
    };
    ASSERT_EQ(identifyAs(users.Granted()).exitCode, 1) << "unreadable before any grant";

    // A plain disk beside the bridge: it is never left readable for the user.
    const auto plainImage = (shared / "plain.img").string();
    std::ofstream(plainImage).close();
    std::filesystem::resize_file(plainImage, 1 << 20);
    const std::string plain = [&] {
        const auto attached = RunProgram({"/usr/sbin/losetup", "--find", "--show", plainImage});
        return attached.out.substr(0, attached.out.find('\n'));
    }();
    ASSERT_TRUE(plain.starts_with("/dev/loop")) << plain;
    struct Detach {
        std::string node;
        ~Detach() {
            (void)RunProgram({"/usr/bin/setfacl", "-b", node});
            (void)RunProgram({"/usr/sbin/losetup", "--detach", node});
        }
    } detach{plain};
    const std::string entry = "user:" + std::to_string(GrantUsers::Uid(users.Granted())) + ":";
    auto hasEntry = [&](const std::string& disk) {
        return RunProgram({"/usr/bin/getfacl", "--omit-header", "--numeric", disk})
                   .out.find(entry) != std::string::npos;
    };
    // A mask entry with no named entry beside it is what taking a grant back with -x leaves.
    // (Tests beside this one may grant their own users these disks, with a mask of their own.)
    auto strayMask = [](const std::string& disk) {
        const std::string acl =
            RunProgram({"/usr/bin/getfacl", "--omit-header", "--numeric", disk}).out;
        std::istringstream lines(acl);
        bool named = false;
        bool mask = false;
        for (std::string line; std::getline(lines, line);) {
            named = named || ((line.starts_with("user:") && !line.starts_with("user::")) ||
                              (line.starts_with("group:") && !line.starts_with("group::")));
            mask = mask || line.starts_with("mask::");
        }
        return mask && !named ? acl : std::string();
    };

    // A watch per password: it reports the disks attached, the bridge among them, and is ended;
    // `during` looks at the machine while it runs, with what it printed so far.
    auto watchAs = [&](const std::string& password,
                       const std::function<void(const std::string& out)>& during = {}) {
        test::SpawnedProgram watch(
            GrantUsers::As(users.Granted(),
                           {tool, "watch", "--json", "--password-stdin", "-v", "--log", log}),
            {}, password + "\n");
        std::atomic<bool> done{false};
        std::atomic<bool> shown{false};
        std::jthread scanner([&] {
            while (!done) {
                if (AnyProcessShows(password)) {
                    shown = true;
                }
            }
        });
        const bool reported = watch.WaitForOutput(R"("node":")" + node + "\"", 30) &&
                              watch.WaitForOutput(R"("node":")" + plain + "\"", 30);
        done = true;
        scanner.join();
        if (reported && during) {
            during(watch.OutputSoFar());
        }
        watch.Signal(SIGINT);
        auto result = watch.Wait();
        EXPECT_TRUE(reported) << result.out << result.err;
        EXPECT_FALSE(shown) << "the password showed in a process's arguments or environment";
        EXPECT_EQ(result.out.find(password), std::string::npos);
        EXPECT_EQ(result.err.find(password), std::string::npos);
        return result;
    };

    const auto wrong = watchAs(users.Password() + "-wrong");
    EXPECT_NE(wrong.err.find("Identify test status:ff"), std::string::npos) << wrong.err;
    // Only this test's bridge is judged: other bridges on the machine may be readable for reasons
    // of their own.
    bool judged = false;
    std::istringstream wrongLines(wrong.out);
    for (std::string line; std::getline(wrongLines, line);) {
        const auto event = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(event.is_object()) << line;
        if (event.value("node", "") == node && event.value("event", "") == "appeared") {
            EXPECT_FALSE(event["bridge"].get<bool>()) << line;
            EXPECT_FALSE(event["listed"].get<bool>()) << line;
            // The first disk's grant finds the password refused; later ones do not ask again.
            const std::string grant = event.value("grant", "");
            EXPECT_TRUE(grant == "refused" || grant == "refused-before") << line;
            EXPECT_NE(event.value("grant_error", "").find("log in again"), std::string::npos)
                << line;
            EXPECT_EQ(std::ranges::count(event["list"], nlohmann::json(node)), 0) << line;
            judged = true;
        }
    }
    EXPECT_TRUE(judged) << wrong.out;
    EXPECT_EQ(identifyAs(users.Granted()).exitCode, 1) << "a wrong password grants nothing";

    bool looked = false;
    const auto right = watchAs(users.Password(), [&](const std::string& out) {
        looked = true;
        EXPECT_TRUE(hasEntry(node)) << "the bridge is granted while the watch runs";
        EXPECT_EQ(identifyAs(users.Granted()).exitCode, 0) << "the user who logged in reads it";
        EXPECT_EQ(identifyAs(users.Other()).exitCode, 1) << "nobody else does";
        // Every disk that proved to be no bridge (the plain one, the machine's own) had its
        // grant taken back at once.
        std::istringstream lines(out);
        int plainDisks = 0;
        for (std::string line; std::getline(lines, line);) {
            const auto event = nlohmann::json::parse(line, nullptr, false);
            if (event.is_object() && event.value("event", "") == "appeared" &&
                !event.value("bridge", true)) {
                ++plainDisks;
                EXPECT_FALSE(hasEntry(event.value("node", ""))) << line;
            }
        }
        EXPECT_GE(plainDisks, 1) << out;
    });
    EXPECT_TRUE(looked);
    EXPECT_NE(right.out.find(R"("listed":true,"name":")" +
                             std::filesystem::path(node).filename().string()),
              std::string::npos)
        << right.out << right.err;
    // The watch ended (Ctrl-C): it took back what it gave, and the ACLs are exactly as before
    // (no mask entry is left where the grant made one).
    EXPECT_FALSE(hasEntry(node)) << "no grant is left behind";
    EXPECT_FALSE(hasEntry(plain));
    EXPECT_EQ(strayMask(node), "");
    EXPECT_EQ(strayMask(plain), "");
    EXPECT_EQ(identifyAs(users.Granted()).exitCode, 1) << "unreadable again";

    std::ifstream logFile(log);
    const std::string logText{std::istreambuf_iterator<char>(logFile), {}};
    EXPECT_NE(logText.find("watch"), std::string::npos) << "the log was written";
    EXPECT_EQ(logText.find(users.Password()), std::string::npos) << "and holds no password";
}

// A watch killed before it could take its grants back leaves their record in the user's runtime
// directory; the user's next login takes each entry off (here the loop node of a bridge that left
// meanwhile), and removes the record.
TEST(AccessGrant, AGrantLeftByAKilledWatchIsTakenBackAtTheNextLogin) {
    GrantUsers users;
    const uid_t uid = GrantUsers::Uid(users.Granted());
    ASSERT_NE(uid, 0U);
    const test::SharedTool shared("vtx-grant-sweep");
    const std::string tool = shared.Tool();
    const auto runtime = shared.Dir() / "runtime";
    std::filesystem::create_directory(runtime);
    ::chown(runtime.c_str(), uid, 0);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    const std::vector<std::string> environment{"XDG_RUNTIME_DIR=" + runtime.string()};
    const std::string entry = "user:" + std::to_string(uid) + ":";
    auto hasEntry = [&](const std::string& disk) {
        return RunProgram({"/usr/bin/getfacl", "--omit-header", "--numeric", disk})
                   .out.find(entry) != std::string::npos;
    };
    auto records = [&] {
        std::error_code ignored;
        return std::distance(std::filesystem::directory_iterator(runtime / "vtxflash", ignored),
                             std::filesystem::directory_iterator{});
    };

    // The number is the test's: the node stays after its bridge left, as a loop node does.
    const test::LoopNumbers number(1);
    ASSERT_TRUE(number.Held());
    std::string node;
    {
        EmulatorProcess emulator({.loopNumber = number[0]});
        ASSERT_TRUE(emulator.Ready());
        node = emulator.Loop();
        (void)RunProgram({"/usr/bin/setfacl", "-b", node}); // whatever an earlier run left
        test::SpawnedProgram watch(
            GrantUsers::As(users.Granted(), {tool, "watch", "--json", "--password-stdin"}),
            environment, users.Password() + "\n");
        ASSERT_TRUE(watch.WaitForOutput(
            R"("listed":true,"name":")" + std::filesystem::path(node).filename().string(), 30));
        EXPECT_TRUE(hasEntry(node));
        EXPECT_EQ(records(), 1) << "the grant is recorded while the watch runs";
        watch.Signal(SIGKILL);
        (void)watch.Wait();
    }
    struct Revoke {
        std::string node;
        ~Revoke() { (void)RunProgram({"/usr/bin/setfacl", "-b", node}); }
    } revoke{node};
    ASSERT_TRUE(hasEntry(node)) << "a killed watch takes nothing back";
    ASSERT_EQ(records(), 1);

    test::SpawnedProgram next(
        GrantUsers::As(users.Granted(), {tool, "watch", "--json", "--password-stdin"}), environment,
        users.Password() + "\n");
    // The sweep comes with the login, before the first disk is reported.
    ASSERT_TRUE(next.WaitForOutput(R"("event":"appeared")", 30));
    EXPECT_FALSE(hasEntry(node)) << "the next login took the left grant back";
    next.Signal(SIGINT);
    const auto result = next.Wait();
    EXPECT_EQ(records(), 0) << result.err;
}

TEST(AccessGrant, AFailedOrHungSudoIsReportedAndNeverHangsTheWatch) {
    GrantUsers users;
    const uid_t uid = GrantUsers::Uid(users.Granted());
    ASSERT_NE(uid, 0U);
    const auto shared = test::MakeTempDir("vtx-fake-sudo");
    struct Remove {
        std::filesystem::path path;
        ~Remove() { std::filesystem::remove_all(path); }
    } remove{shared};
    std::filesystem::permissions(shared, std::filesystem::perms::all);
    const auto tool = (shared / "vtxflash").string();
    std::filesystem::copy_file(VTX_FLASH_BIN, tool);
    std::filesystem::permissions(
        tool, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                  std::filesystem::perms::others_exec);
    EmulatorProcess emulator({.loop = true});
    ASSERT_TRUE(emulator.Ready());
    const std::string node = emulator.Loop();
    (void)RunProgram({"/usr/bin/setfacl", "-b", node}); // whatever an earlier run left
    ASSERT_EQ(RunProgram(GrantUsers::As(users.Granted(), {tool, "identify", node})).exitCode, 1)
        << "unreadable without a grant";

    // Every call of the stand-in appends its pid to `calls`; $4 is the prompt it is given.
    const std::string calls = (shared / "calls").string();
    const std::string record = "echo $$ >> " + calls + "\n";
    struct Case {
        const char* what;
        std::string script; // the stand-in's body; empty: a file that may not be run
        int timeout;        // --grant-timeout
        const char* grant;  // the node's grant token ("" when the watch is stopped before)
        const char* error;  // part of the node's grant_error
        bool stop;          // stopped by SIGTERM while the stand-in runs
    };
    const std::vector<Case> cases{
        {"a refused password",
         record + "printf '%s' \"$4\" >&2; read -r line\n"
                  "echo 'Sorry, try again.' >&2; printf '%s' \"$4\" >&2; read -r line\n"
                  "echo 'sudo: 1 incorrect password attempt' >&2; exit 1\n",
         30, "refused", "log in again", false},
        {"no sudo to run", "", 30, "no-sudo", "sudo is not installed", false},
        {"sudo asks for a terminal",
         record + "echo 'sudo: a terminal is required to read the password' >&2; exit 1\n", 30,
         "failed", "a terminal is required", false},
        {"sudo hangs, ignoring TERM", record + "trap '' TERM INT HUP; sleep 600; exit 0\n", 2,
         "timed-out", "did not end within 2 s", false},
        {"sudo hangs and the watch is stopped", record + "trap '' TERM INT HUP; sleep 600\n", 600,
         "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(calls);
        std::ofstream(calls).close();
        ::chown(calls.c_str(), uid, 0);
        const auto fake = (shared / "sudo").string();
        std::filesystem::remove(fake);
        std::ofstream(fake) << "#!/bin/sh\n" << c.script;
        std::filesystem::permissions(
            fake, c.script.empty()
                      ? std::filesystem::perms::owner_read | std::filesystem::perms::others_read
                      : std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                            std::filesystem::perms::others_exec);
        // unshare leaves its mounts private: the bind mount is seen by this watch alone.
        std::vector<std::string> watchArgv =
            GrantUsers::As(users.Granted(), {tool, "watch", "--json", "--password-stdin",
                                             "--grant-timeout", std::to_string(c.timeout)});
        std::string inner = "mount --bind \"$0\" /usr/bin/sudo && mount --bind \"$0\" /bin/sudo "
                            "&& exec \"$@\"";
        std::vector<std::string> argv{"/usr/bin/unshare", "-m", "/bin/sh", "-c", inner, fake};
        argv.insert(argv.end(), watchArgv.begin(), watchArgv.end());
        const auto started = std::chrono::steady_clock::now();
        test::SpawnedProgram watch(argv, {}, "a-password\n");
        if (c.stop) {
            bool calling = false;
            for (int i = 0; i < 200 && !calling; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                std::ifstream in(calls);
                calling = in.peek() != std::ifstream::traits_type::eof();
            }
            ASSERT_TRUE(calling) << "the stand-in was called";
            watch.Signal(SIGTERM);
            const auto result = watch.Wait();
            const double took =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            EXPECT_EQ(result.exitCode, 0) << result.err;
            EXPECT_LT(took, 60) << "a stop ends the wait for sudo";
            std::ifstream in(calls);
            pid_t pid = 0;
            in >> pid;
            ASSERT_GT(pid, 0);
            for (int i = 0; i < 50 && ::kill(pid, 0) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            EXPECT_NE(::kill(pid, 0), 0) << "the hung stand-in was ended";
            continue;
        }
        const bool reported = watch.WaitForOutput(R"("node":")" + node + "\"", 90);
        watch.Signal(SIGINT);
        const auto result = watch.Wait();
        ASSERT_TRUE(reported) << result.out << result.err;
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err.find("[vtxflash grant password]"), std::string::npos)
            << "the prompts stay out of what the user sees: " << result.err;
        bool judged = false;
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);) {
            const auto event = nlohmann::json::parse(line, nullptr, false);
            ASSERT_TRUE(event.is_object()) << line;
            if (event.value("node", "") != node || event.value("event", "") != "appeared") {
                continue;
            }
            judged = true;
            EXPECT_FALSE(event["listed"].get<bool>()) << line;
            const std::string grant = event.value("grant", "");
            if (std::string(c.grant) == "refused") {
                EXPECT_TRUE(grant == "refused" || grant == "refused-before") << line;
            } else {
                EXPECT_EQ(grant, c.grant) << line;
            }
            EXPECT_NE(event.value("grant_error", "").find(c.error), std::string::npos) << line;
        }
        EXPECT_TRUE(judged) << result.out;
        if (std::string(c.grant) == "refused") {
            std::ifstream in(calls);
            const std::string text{std::istreambuf_iterator<char>(in), {}};
            EXPECT_EQ(std::ranges::count(text, '\n'), 1)
                << "sudo is not called again with a password it refused";
        }
    }
}

} // namespace
} // namespace vtx
