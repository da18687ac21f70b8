// The whole-disk watch against real kernel and udev events and `vtxflash watch`: loop block
// devices over vtx-emulator (a bridge) and over plain image files.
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

} // namespace
} // namespace vtx
