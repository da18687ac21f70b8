// The access grant through udisks2 and polkit, with the machine's system bus, polkitd and
// udisksd started where none runs.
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

// A sudo that refuses the password, is missing, asks for something else or hangs, each in a
// mount namespace of its own where a script stands in for /usr/bin/sudo; the machine's sudo is
// never touched. The watch says for the bridge why it was not identified, never calls sudo again
// with a password it refused, and a hung sudo ends at the time limit or at a stop signal.
// The system bus, polkitd and udisksd as a desktop machine runs them: each one that does not
// answer is started here, and what was started is stopped at the end, last first. A tool that
// pings udisks2 before the test's udisksd owns its name has the bus start one on demand: that one
// is in the bus's process group and ends with it.
class DesktopServices {
  public:
    DesktopServices() {
        if (!BusAnswers()) {
            std::filesystem::create_directories("/run/dbus");
            startedBus_ = !std::filesystem::exists(kBusSocket);
            bus_ = std::make_unique<test::SpawnedProgram>(std::vector<std::string>{
                "/usr/bin/dbus-daemon", "--system", "--nofork", "--nopidfile"});
            if (!WaitFor([] { return BusAnswers(); })) {
                return;
            }
        }
        if (!Owned("org.freedesktop.PolicyKit1")) {
            polkit_ = std::make_unique<test::SpawnedProgram>(
                std::vector<std::string>{"/usr/lib/polkit-1/polkitd", "--no-debug"});
            if (!WaitFor([] { return Owned("org.freedesktop.PolicyKit1"); })) {
                return;
            }
        }
        if (!Owned("org.freedesktop.UDisks2")) {
            udisks_ = std::make_unique<test::SpawnedProgram>(
                std::vector<std::string>{"/usr/libexec/udisks2/udisksd"});
            if (!WaitFor([] { return Owned("org.freedesktop.UDisks2"); })) {
                return;
            }
        }
        ready_ = true;
    }
    ~DesktopServices() {
        for (auto* service : {&udisks_, &polkit_, &bus_}) {
            if (*service) {
                // The group: a bus also ends what it started on demand.
                (*service)->SignalGroup(SIGTERM);
                (void)(*service)->Wait();
                service->reset();
            }
        }
        if (startedBus_) {
            std::error_code ignored;
            std::filesystem::remove(kBusSocket, ignored);
        }
    }
    DesktopServices(const DesktopServices&) = delete;
    DesktopServices& operator=(const DesktopServices&) = delete;

    [[nodiscard]] bool Ready() const { return ready_; }

  private:
    static constexpr const char* kBusSocket = "/run/dbus/system_bus_socket";
    static bool BusAnswers() {
        return RunProgram({"/usr/bin/busctl", "--system", "call", "org.freedesktop.DBus",
                           "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"})
                   .exitCode == 0;
    }
    static bool Owned(const std::string& name) {
        return RunProgram({"/usr/bin/busctl", "--system", "call", "org.freedesktop.DBus",
                           "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", "s",
                           name})
            .out.starts_with("b true");
    }
    static bool WaitFor(const std::function<bool()>& up) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!up()) {
            if (std::chrono::steady_clock::now() >= end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    std::unique_ptr<test::SpawnedProgram> bus_;
    std::unique_ptr<test::SpawnedProgram> polkit_;
    std::unique_ptr<test::SpawnedProgram> udisks_;
    bool startedBus_ = false;
    bool ready_ = false;
};

// A polkit rule that allows one user to have udisks2 open disks; removed when it goes.
class OpenDeviceRule {
  public:
    OpenDeviceRule(const std::string& user, const std::string& suffix)
        : path_(kPolkitRulePrefix + suffix + ".rules") {
        std::ofstream(path_)
            << "polkit.addRule(function(action, subject) {\n"
               "  if ((action.id == \"org.freedesktop.udisks2.open-device\" ||\n"
               "       action.id == \"org.freedesktop.udisks2.open-device-system\")"
               " &&\n"
               "      subject.user == \""
            << user
            << "\") {\n"
               "    return polkit.Result.YES;\n"
               "  }\n"
               "});\n";
    }
    ~OpenDeviceRule() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    OpenDeviceRule(const OpenDeviceRule&) = delete;
    OpenDeviceRule& operator=(const OpenDeviceRule&) = delete;

  private:
    std::string path_;
};

// Where udisksd runs, a user opens disks through it: polkit's answer decides, no password is
// typed and no entry is set on any node. Without the rule the refusal is named; with it the
// user's list finds the bridge, the user updates it, and a watch asks for no password.
TEST(AccessGrant, ThroughUdisksPolkitDecidesAndNothingIsLeftOnTheNode) {
    GrantUsers users;
    const uid_t uid = GrantUsers::Uid(users.Granted());
    ASSERT_NE(uid, 0U);
    DesktopServices services;
    ASSERT_TRUE(services.Ready()) << "dbus, polkitd and udisks2 are needed";
    const test::SharedTool shared("vtx-udisks");
    const std::string tool = shared.Tool();
    const auto home = shared.Dir() / "home"; // the user's backups and history
    std::filesystem::create_directory(home);
    ::chown(home.c_str(), uid, uid);
    EmulatorProcess emulator({.loop = true});
    ASSERT_TRUE(emulator.Ready());
    const std::string node = emulator.Loop();
    (void)RunProgram({"/usr/bin/setfacl", "-b", node}); // whatever an earlier run left
    const std::string entry = "user:" + std::to_string(uid) + ":";
    auto hasEntry = [&] {
        return RunProgram({"/usr/bin/getfacl", "--omit-header", "--numeric", node})
                   .out.find(entry) != std::string::npos;
    };
    auto as = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), tool);
        return RunProgram(GrantUsers::As(users.Granted(), argv), "", {"HOME=" + home.string()});
    };

    const auto refused = as({"identify", node});
    EXPECT_EQ(refused.exitCode, 1) << refused.err;
    EXPECT_NE(refused.err.find("udisks2 did not open " + node), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("Not authorized"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("org.freedesktop.udisks2.open-device"), std::string::npos);

    const OpenDeviceRule rule(users.Granted(), std::to_string(::getpid()));
    // polkitd reads the rule when it sees the file change.
    bool allowed = false;
    for (int attempt = 0; attempt < 100 && !allowed; ++attempt) {
        allowed = as({"identify", node}).exitCode == 0;
        if (!allowed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_TRUE(allowed) << as({"identify", node}).err;
    const auto listed = as({"list", "--json"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    const auto disks = nlohmann::json::parse(listed.out, nullptr, false);
    ASSERT_TRUE(disks.is_array()) << listed.out;
    const auto row = std::ranges::find_if(
        disks, [&](const nlohmann::json& disk) { return disk.value("device", "") == node; });
    ASSERT_NE(row, disks.end()) << listed.out;
    EXPECT_TRUE((*row)["bridge"].get<bool>()) << row->dump();
    EXPECT_EQ((*row)["version"], "010000000001");

    const auto image = (shared.Dir() / "new.bin").string();
    ASSERT_EQ(
        RunProgram({VTX_EMULATOR_BIN, "make-image", "--version", "020100000007", image}).exitCode,
        0);
    std::filesystem::permissions(image, std::filesystem::perms::owner_read |
                                            std::filesystem::perms::group_read |
                                            std::filesystem::perms::others_read);
    const auto updated = as({"update", node, image, "--yes"});
    EXPECT_EQ(updated.exitCode, 0) << updated.err;
    EXPECT_EQ(as({"version", node}).out, "020100000007\n");

    // A watch of this user asks for no password and lists the bridge.
    test::SpawnedProgram watch(GrantUsers::As(users.Granted(), {tool, "watch", "--json"}),
                               {"HOME=" + home.string()});
    const bool seen = watch.WaitForOutput(
        R"("listed":true,"name":")" + std::filesystem::path(node).filename().string(), 30);
    watch.Signal(SIGINT);
    const auto watched = watch.Wait();
    EXPECT_TRUE(seen) << watched.out << watched.err;
    EXPECT_NE(watched.err.find("Disks open through udisks2"), std::string::npos) << watched.err;
    EXPECT_EQ(watched.err.find("Password"), std::string::npos) << watched.err;
    EXPECT_FALSE(hasEntry()) << "udisks2 opens the node; no entry is ever set on it";
}

} // namespace
} // namespace vtx
