// The whole-disk watch against real kernel and udev events, `vtxflash watch`, and the access
// grant for real: loop block devices over vtx-emulator (a bridge) and over plain image files.
#include "discovery/login.hpp"
#include "emulator_process.hpp"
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

using test::EmulatorProcess;
using test::ProcessResult;
using test::RunProgram;

// Handles a watch's notices until `seen` holds for them (at most `limit` seconds), then one second
// more: long enough to see udev's own follow-up events.
std::vector<DiskLogin::Handled>
DispatchUntil(DiskLogin& login, DiskWatch& watch,
              const std::function<bool(const std::vector<DiskLogin::Handled>&)>& seen,
              double limit = 60) {
    std::vector<DiskLogin::Handled> handled;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    bool settling = false;
    while (std::chrono::steady_clock::now() < until) {
        pollfd fd{watch.Fd(), POLLIN, 0};
        if (::poll(&fd, 1, 50) > 0) {
            for (auto& one : login.Dispatch(watch)) {
                handled.push_back(std::move(one));
            }
        }
        if (!settling && seen(handled)) {
            settling = true;
            until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        }
    }
    return handled;
}

// The file behind a loop device while it is attached; empty for any other disk.
std::string BackingFile(const std::string& node) {
    std::ifstream in("/sys/block/" + std::filesystem::path(node).filename().string() +
                     "/loop/backing_file");
    std::string path;
    std::getline(in, path);
    return path;
}

// Loop node names are reused: another test may attach its own disk as the loop device this test
// just detached. A test's disks are recognised by what they are, their backing files: an arrival
// counts when the node is backed by one of them, and a removal only of a node seen arriving so.
class OwnDisks {
  public:
    explicit OwnDisks(std::vector<std::string> backingFiles) : backing_(std::move(backingFiles)) {}

    // Takes the notices handled since the last call, in order; call it while they are fresh.
    void Take(const std::vector<DiskLogin::Handled>& handled) {
        for (; taken_ < handled.size(); ++taken_) {
            const auto& one = handled[taken_];
            if (one.notice.kind == DiskNotice::Kind::Appeared) {
                if (std::ranges::find(backing_, BackingFile(one.notice.node)) != backing_.end()) {
                    attached_.push_back(one.notice.node);
                    ours_.push_back(one);
                }
            } else if (const auto it = std::ranges::find(attached_, one.notice.node);
                       it != attached_.end()) {
                attached_.erase(it);
                ours_.push_back(one);
            }
        }
    }
    [[nodiscard]] size_t Count(DiskNotice::Kind kind, const std::string& node) const {
        return static_cast<size_t>(std::ranges::count_if(ours_, [&](const auto& one) {
            return one.notice.kind == kind && one.notice.node == node;
        }));
    }
    [[nodiscard]] const std::vector<DiskLogin::Handled>& Ours() const { return ours_; }

  private:
    std::vector<std::string> backing_;
    std::vector<std::string> attached_;
    std::vector<DiskLogin::Handled> ours_;
    size_t taken_ = 0;
};

// A loop device over a plain 16 MiB image that carries a partition table with one partition,
// attached with partition scanning, detached when it goes.
class PartitionedLoop {
  public:
    explicit PartitionedLoop(const std::filesystem::path& image) {
        std::ofstream(image).close();
        std::filesystem::resize_file(image, 16 << 20);
        const auto table =
            RunProgram({"/usr/sbin/sfdisk", "--quiet", image.string()}, "start=2048, size=8192\n");
        EXPECT_EQ(table.exitCode, 0) << table.err;
        const auto attached =
            RunProgram({"/usr/sbin/losetup", "--find", "--show", "--partscan", image.string()});
        EXPECT_EQ(attached.exitCode, 0) << attached.err;
        node_ = attached.out.substr(0, attached.out.find('\n'));
        // Kernels built without partition table parsing add nothing on their own scan; the
        // partition is then added explicitly, as the kernel would have.
        if (!node_.empty() &&
            !std::filesystem::exists("/sys/class/block/" +
                                     std::filesystem::path(node_).filename().string() + "p1")) {
            (void)RunProgram({"/usr/bin/partx", "--add", node_});
        }
    }
    ~PartitionedLoop() { Detach(); }
    PartitionedLoop(const PartitionedLoop&) = delete;
    PartitionedLoop& operator=(const PartitionedLoop&) = delete;
    void Detach() {
        if (!node_.empty()) {
            (void)RunProgram({"/usr/sbin/losetup", "--detach", node_});
            detached_ = node_;
            node_.clear();
        }
    }
    [[nodiscard]] const std::string& Node() const { return node_.empty() ? detached_ : node_; }

  private:
    std::string node_;
    std::string detached_;
};

TEST(DiskWatch, SeesWholeDisksComeAndGoAndListsOnlyTheBridge) {
    DeviceList list;
    DiskLogin login(list);
    auto watch = login.Login("");
    ASSERT_TRUE(watch.has_value()) << watch.error().message;
    // The disks already attached come first; none of them is a partition.
    for (const auto& handled : login.Dispatch(**watch)) {
        EXPECT_EQ(handled.notice.kind, DiskNotice::Kind::Appeared);
    }

    // Other tests may attach disks meanwhile: only this test's two disks are looked at.
    test::Workspace work;
    EmulatorProcess emulator({.loop = true});
    ASSERT_TRUE(emulator.Ready());
    PartitionedLoop plain(work.Path("plain.img"));
    ASSERT_FALSE(plain.Node().empty());

    const std::string bridgeBacking = BackingFile(emulator.Loop());
    const std::string plainBacking = BackingFile(plain.Node());
    ASSERT_FALSE(bridgeBacking.empty());
    ASSERT_FALSE(plainBacking.empty());
    OwnDisks own({bridgeBacking, plainBacking});
    const auto arrivals = DispatchUntil(login, **watch, [&](const auto& handled) {
        own.Take(handled);
        return own.Count(DiskNotice::Kind::Appeared, emulator.Loop()) > 0 &&
               own.Count(DiskNotice::Kind::Appeared, plain.Node()) > 0;
    });
    own.Take(arrivals);
    for (const auto& one : arrivals) {
        EXPECT_EQ(one.notice.node.find(plain.Node() + "p"), std::string::npos)
            << "a partition is never reported: " << one.notice.node;
    }
    EXPECT_EQ(own.Count(DiskNotice::Kind::Appeared, emulator.Loop()), 1U)
        << "one arrival, whatever udev does after it";
    EXPECT_EQ(own.Count(DiskNotice::Kind::Appeared, plain.Node()), 1U);
    const auto listed = list.Paths();
    EXPECT_EQ(std::ranges::count(listed, emulator.Loop()), 1) << "the bridge is listed";
    EXPECT_EQ(std::ranges::count(listed, plain.Node()), 0) << "the plain disk is not";
    ASSERT_TRUE(std::filesystem::exists(plain.Node() + "p1")) << "the partition exists";

    const std::string bridge = emulator.Loop();
    plain.Detach();
    (void)emulator.Stop();
    // The removals continue the same record: a removal counts only for a node seen arriving as
    // one of this test's disks.
    std::vector<DiskLogin::Handled> all = arrivals;
    const auto removals = DispatchUntil(login, **watch, [&](const auto& handled) {
        std::vector<DiskLogin::Handled> sofar = arrivals;
        sofar.insert(sofar.end(), handled.begin(), handled.end());
        own.Take(sofar);
        return own.Count(DiskNotice::Kind::Disappeared, bridge) > 0 &&
               own.Count(DiskNotice::Kind::Disappeared, plain.Node()) > 0;
    });
    all.insert(all.end(), removals.begin(), removals.end());
    own.Take(all);
    EXPECT_EQ(own.Count(DiskNotice::Kind::Disappeared, bridge), 1U);
    EXPECT_EQ(own.Count(DiskNotice::Kind::Disappeared, plain.Node()), 1U);
    for (const auto& one : own.Ours()) {
        if (one.notice.kind != DiskNotice::Kind::Disappeared) {
            continue;
        }
        if (one.notice.node == bridge) {
            EXPECT_TRUE(one.removed) << "the bridge is out of the list";
        } else if (one.notice.node == plain.Node()) {
            EXPECT_FALSE(one.removed) << "the plain disk was never in it";
        }
    }
}

TEST(VtxflashWatch, ListsAnAttachedBridgeAndTakesItOutWhenItGoes) {
    test::Workspace work;
    test::SpawnedProgram watch({VTX_FLASH_BIN, "watch", "--json"}, work.Environment());
    // Let the watch start before the bridge comes, so its arrival is a notice of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EmulatorProcess emulator({.loop = true});
    ASSERT_TRUE(emulator.Ready());
    const std::string loop = emulator.Loop();
    EXPECT_TRUE(watch.WaitForOutput(
        R"("listed":true,"name":")" + std::filesystem::path(loop).filename().string(), 10))
        << "the bridge is listed";
    (void)emulator.Stop();
    EXPECT_TRUE(watch.WaitForOutput(R"({"event":"disappeared")", 10, loop));
    watch.Signal(SIGINT);
    const auto result = watch.Wait();
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    // One JSON object per line, the list after each event. Other tests may use the same loop
    // node before or after this one, so each removal is judged against the arrival before it:
    // a disk that was listed is taken out of the list.
    std::istringstream lines(result.out);
    std::string line;
    bool listedThenGone = false;
    bool wasListed = false;
    while (std::getline(lines, line)) {
        const auto event = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(event.is_object()) << line;
        if (event["node"] != loop) {
            continue;
        }
        if (event["event"] == "appeared") {
            wasListed = event.value("listed", false);
        } else if (event["event"] == "disappeared" && wasListed) {
            EXPECT_TRUE(event["removed"].get<bool>());
            EXPECT_EQ(std::ranges::count(event["list"], nlohmann::json(loop)), 0);
            listedThenGone = true;
            wasListed = false;
        }
    }
    EXPECT_TRUE(listedThenGone) << result.out;
}

constexpr const char* kSudoersPrefix = "/etc/sudoers.d/vtxflash-test-";
constexpr const char* kPolkitRulePrefix = "/etc/polkit-1/rules.d/49-vtxflash-test-";

// Ends every process of user, then removes the user.
// Users, sudoers drop-ins and processes that an earlier grant test could not remove (it was
// killed at a time limit): they carry the pid of the test process that made them, and are
// removed once that process is gone. Those of a run going on beside this one are left alone.
void SweepLeftovers() {
    for (const auto& user : test::LeftTestUsers({"vtxgrant", "vtxother"})) {
        const std::string pid = user.substr(user.find_first_of("0123456789"));
        std::filesystem::remove(kSudoersPrefix + pid);
        std::filesystem::remove(kPolkitRulePrefix + pid + ".rules");
        test::RemoveTestUser(user);
    }
}

// Two unprivileged users made for the grant test and removed after it, whatever happens to the
// test: the first may run setfacl through sudo with its password, the second may not.
class GrantUsers {
  public:
    GrantUsers() {
        SweepLeftovers();
        std::random_device random;
        suffix_ = std::to_string(::getpid());
        password_ = "Pw-" + std::to_string(random()) + "-grant";
        for (const auto& user : {Granted(), Other()}) {
            const auto added =
                RunProgram({"/usr/sbin/useradd", "-M", "-s", "/usr/sbin/nologin", user});
            EXPECT_EQ(added.exitCode, 0) << added.err;
        }
        const auto set = RunProgram({"/usr/sbin/chpasswd"}, Granted() + ":" + password_ + "\n");
        EXPECT_EQ(set.exitCode, 0) << set.err;
        sudoers_ = kSudoersPrefix + suffix_;
        std::ofstream(sudoers_) << Granted() << " ALL=(root) /usr/bin/setfacl\n";
        std::filesystem::permissions(sudoers_, std::filesystem::perms::owner_read |
                                                   std::filesystem::perms::group_read);
    }
    ~GrantUsers() {
        std::error_code ignored;
        std::filesystem::remove(sudoers_, ignored);
        // A watch grants every disk that arrives while it runs, other tests' loop devices too;
        // a grant left on a node would let the next user with the same uid read it.
        for (const auto& entry : std::filesystem::directory_iterator("/dev", ignored)) {
            struct stat st {};
            if (::stat(entry.path().c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
                continue;
            }
            for (const auto& user : {Granted(), Other()}) {
                // Only a node that carries the user's entry is touched; where it is the only
                // named entry, the ACL goes back to none (no mask is left).
                const std::string acl = RunProgram({"/usr/bin/getfacl", "--omit-header",
                                                    "--numeric", entry.path().string()})
                                            .out;
                const std::string mine = "user:" + std::to_string(Uid(user)) + ":";
                if (acl.find(mine) == std::string::npos) {
                    continue;
                }
                size_t named = 0;
                for (size_t at = 0; (at = acl.find("user:", at)) != std::string::npos; ++at) {
                    named += acl.compare(at, 6, "user::") != 0 ? 1 : 0;
                }
                for (size_t at = 0; (at = acl.find("group:", at)) != std::string::npos; ++at) {
                    named += acl.compare(at, 7, "group::") != 0 ? 1 : 0;
                }
                (void)RunProgram(
                    named == 1
                        ? std::vector<std::string>{"/usr/bin/setfacl", "-b", entry.path().string()}
                        : std::vector<std::string>{"/usr/bin/setfacl", "-x",
                                                   "u:" + std::to_string(Uid(user)),
                                                   entry.path().string()});
            }
        }
        for (const auto& user : {Granted(), Other()}) {
            test::RemoveTestUser(user);
        }
    }
    GrantUsers(const GrantUsers&) = delete;
    GrantUsers& operator=(const GrantUsers&) = delete;

    [[nodiscard]] std::string Granted() const { return "vtxgrant" + suffix_; }
    [[nodiscard]] std::string Other() const { return "vtxother" + suffix_; }
    [[nodiscard]] const std::string& Password() const { return password_; }
    static uid_t Uid(const std::string& user) {
        const passwd* entry = ::getpwnam(user.c_str());
        return entry != nullptr ? entry->pw_uid : 0;
    }
    // The command line that runs argv as user, without any group, and without the state
    // directory of the caller's environment (the user keeps their own).
    static std::vector<std::string> As(const std::string& user, std::vector<std::string> argv) {
        const std::string uid = std::to_string(Uid(user));
        std::vector<std::string> command{"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid,
                                         "--clear-groups",   "/usr/bin/env",   "-u",
                                         "XDG_STATE_HOME"};
        command.insert(command.end(), argv.begin(), argv.end());
        return command;
    }

  private:
    std::string suffix_;
    std::string password_;
    std::string sudoers_;
};

// Whether any process shows text in its argument list or environment.
bool AnyProcessShows(const std::string& text) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        for (const char* file : {"cmdline", "environ"}) {
            // Read with plain calls: a process may end while it is read (ESRCH), which the
            // stream library reports by throwing.
            const int fd = ::open((entry.path() / file).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            std::string contents;
            char chunk[4096];
            ssize_t n = 0;
            while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
                contents.append(chunk, static_cast<size_t>(n));
            }
            ::close(fd);
            if (contents.find(text) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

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
