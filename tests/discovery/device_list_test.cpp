// The device list's rules, driven through the login with scripted watches and disk images whose
// acknowledgement sector answers Identify (a bridge) or not.
#include "discovery/login.hpp"
#include "support/console_capture.hpp"
#include "support/scripted_reader.hpp"

#include <deque>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace vtx {
namespace {

// A watch that gives prepared notices, one batch per Take().
class ScriptedWatch final : public DiskWatch {
  public:
    // The queue stays with the test and is taken by reference, so it must outlive the watch.
    // Sharing it lets a test see from outside, by whether the queue is empty, how much of the
    // script has been played.
    explicit ScriptedWatch(std::deque<std::vector<DiskNotice>>& batches) : batches_(batches) {}
    // There is no descriptor to wait on; the tests call Dispatch by hand whenever the next batch
    // is due.
    [[nodiscard]] int Fd() const override { return -1; }
    std::vector<DiskNotice> Take() override {
        // A finished script keeps answering with no notices, because front() on an empty deque is
        // undefined behaviour.
        if (batches_.empty()) {
            return {};
        }
        // The batch is moved out first, since pop_front destroys the element it was in.
        auto batch = std::move(batches_.front());
        batches_.pop_front();
        return batch;
    }

  private:
    std::deque<std::vector<DiskNotice>>& batches_;
};

// Owns one temporary directory of disk images for the length of a test. The notices it hands out
// carry only a name and a path, so they are usable only while this object lives.
class Disks {
  public:
    Disks() {
        // mkdtemp writes the final name over the X's, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/vtxd-XXXXXX";
        dir_ = ::mkdtemp(pattern);
    }
    ~Disks() { std::filesystem::remove_all(dir_); }
    // A copy would remove the same directory a second time, and would take the images away from
    // the object still using them.
    Disks(const Disks&) = delete;
    Disks& operator=(const Disks&) = delete;

    // A disk image named `name`; a bridge answers Identify with status 0 on it.
    DiskNotice Make(const std::string& name, bool bridge) {
        // 0x6000 sectors of 512 bytes make 12 MiB for each image, all zeros unless a bridge is
        // asked for.
        std::vector<uint8_t> bytes(0x6000 * 512, 0); // every LBA a packet reads
        if (bridge) {
            const auto ack = test::MakeAckSector(0x00);
            std::copy(ack.begin(), ack.end(), bytes.begin() + ACK_LBA * 512);
        }
        const auto path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        // The path serves as the node, which is what the list stores; the short name is what the
        // console lines show.
        return {DiskNotice::Kind::Appeared, name, path};
    }

  private:
    std::filesystem::path dir_;
};

// Takes its notice by value, so the caller's Appeared notice stays as it was and both can stand in
// one script with the same name and node.
DiskNotice Gone(DiskNotice notice) {
    notice.kind = DiskNotice::Kind::Disappeared;
    return notice;
}

TEST(DeviceList, KeepsTheOrderOfIdentificationThroughArrivalsAndRemovals) {
    Disks disks;
    const auto a = disks.Make("a", true);
    const auto b = disks.Make("b", true);
    const auto third = disks.Make("c", true);
    const auto plain = disks.Make("plain", false);
    struct Case {
        const char* what;
        std::vector<std::vector<DiskNotice>> batches; // one Take() each, on the first watch
        std::vector<std::string> listed;
    };
    const std::vector<Case> cases{
        {"removal in the middle keeps the order", {{a, b, third}, {Gone(b)}}, {a.node, third.node}},
        {"removing entry 0 promotes entry 1", {{a, b}, {Gone(a)}}, {b.node}},
        {"a disk without a bridge is not listed, and its removal changes nothing",
         {{a, plain}, {Gone(plain)}},
         {a.node}},
        {"a removal of a disk never seen changes nothing", {{a}, {Gone(third)}}, {a.node}},
        {"after the last removal the list is empty", {{a}, {Gone(a)}}, {}},
    };
    // Each case gets a list, a login and a queue of its own, so no entry carries over; only the
    // image files are shared, and they are not rewritten.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceList list;
        // The watch uses up its queue while the cases are const, so the script is copied first.
        std::deque<std::vector<DiskNotice>> batches(c.batches.begin(), c.batches.end());
        DiskLogin login(list, [&] { return std::make_unique<ScriptedWatch>(batches); });
        ConsoleCapture console;
        auto watch = login.Login("secret");
        ASSERT_TRUE(watch.has_value());
        // Ends because each Dispatch takes a batch off the queue; a Dispatch that stopped calling
        // Take would hang here.
        while (!batches.empty()) {
            (void)login.Dispatch(**watch);
        }
        // Compares the order as well as the members: for {a, b, c} with b gone, {c, a} would fail.
        EXPECT_EQ(list.Paths(), c.listed);
        EXPECT_EQ(list.Count(), c.listed.size());
    }
}

TEST(DeviceList, ConsoleLinesOfAnArrivalAndARemoval) {
    Disks disks;
    const auto a = disks.Make("a", true);
    const auto plain = disks.Make("plain", false);
    DeviceList list;
    std::deque<std::vector<DiskNotice>> batches{{a, plain}, {Gone(plain)}};
    DiskLogin login(list, [&] { return std::make_unique<ScriptedWatch>(batches); });
    ConsoleCapture console;
    auto watch = login.Login("secret");
    ASSERT_TRUE(watch.has_value());
    const auto arrivals = login.Dispatch(**watch);
    // Every disk that appeared is reported, with or without a bridge; the bridge flag tells them
    // apart.
    ASSERT_EQ(arrivals.size(), 2U);
    EXPECT_TRUE(arrivals[0].arrival.bridge);
    EXPECT_FALSE(arrivals[1].arrival.bridge);
    const auto removals = login.Dispatch(**watch);
    ASSERT_EQ(removals.size(), 1U);
    // The plain disk was never listed, so its removal is reported but takes nothing out.
    EXPECT_FALSE(removals[0].removed);
    const std::string text = console.Text();
    const auto first = text.find("disk a appeared\nGetAckData:");
    const auto status = text.find("\nIdentify test status:00\ndisk plain appeared\n");
    // The removal line must follow the failed status directly, so this also shows that nothing is
    // printed between the two dispatches.
    const auto failed = text.find("Identify test status:f2\ndisk plain disappeared\n");
    EXPECT_EQ(first, 0U) << text;
    EXPECT_NE(status, std::string::npos) << text;
    EXPECT_NE(failed, std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("disk plain disappeared\n")) << "nothing after the removal line";
}

TEST(DeviceList, ASecondLoginListsABridgeTwiceAndEachWatchsRemovalTakesOneOut) {
    Disks disks;
    const auto a = disks.Make("a", true);
    DeviceList list;
    // Both watches hear of the same disk coming and going, as two logins on one machine would.
    std::deque<std::vector<DiskNotice>> first{{a}, {Gone(a)}};
    std::deque<std::vector<DiskNotice>> second{{a}, {Gone(a)}};
    int logins = 0;
    // The counter picks the script: the first login gets `first`, a later one `second`. It is
    // captured by reference so that it survives from one call to the next.
    DiskLogin login(
        list, [&] { return std::make_unique<ScriptedWatch>(logins++ == 0 ? first : second); });
    ConsoleCapture console;
    auto one = login.Login("secret");
    ASSERT_TRUE(one.has_value());
    (void)login.Dispatch(**one);
    auto two = login.Login("another");
    ASSERT_TRUE(two.has_value());
    (void)login.Dispatch(**two);
    // The list doesn't merge equal nodes; one entry per login is the rule here.
    EXPECT_EQ(list.Paths(), (std::vector<std::string>{a.node, a.node}));
    EXPECT_EQ(login.Watches().size(), 2U);
    (void)login.Dispatch(**one);
    // One removal takes out one of the two equal entries, not both.
    EXPECT_EQ(list.Count(), 1U);
    (void)login.Dispatch(**two);
    EXPECT_EQ(list.Count(), 0U);
}

TEST(DeviceList, LimitsEachSayOneLineAndChangeNothing) {
    Disks disks;
    DeviceList list;
    std::vector<DiskNotice> bridges;
    // One more than the list holds: b0 to b15 fill its 16 places and b16 is turned away.
    for (int i = 0; i < 17; ++i) {
        // Appended rather than "b" + string: GCC 12 warns falsely (-Wrestrict) on that form.
        std::string name = "b";
        name += std::to_string(i);
        bridges.push_back(disks.Make(name, true));
    }
    // One byte over the limit of 33. The path is empty because the disk has to be skipped before
    // it is opened.
    DiskNotice longName{DiskNotice::Kind::Appeared, std::string(34, 'n'), ""};
    DiskNotice longestName{DiskNotice::Kind::Appeared, std::string(33, 'm'), ""};
    std::deque<std::vector<DiskNotice>> batches{bridges, {longName}, {longestName}};
    DiskLogin login(list, [&] { return std::make_unique<ScriptedWatch>(batches); });
    ConsoleCapture console;
    auto watch = login.Login("secret");
    ASSERT_TRUE(watch.has_value());

    const auto arrivals = login.Dispatch(**watch);
    EXPECT_EQ(list.Count(), DeviceList::kCapacity);
    // The last place still belongs to the sixteenth arrival, so the seventeenth replaced nobody.
    EXPECT_EQ(list.Entry(15), bridges[15].node);
    EXPECT_EQ(arrivals.back().arrival.added, DeviceList::Added::Full);
    EXPECT_NE(console.Text().find("device list full (16 bridges): " + bridges[16].node +
                                  " is not listed\n"),
              std::string::npos);

    // The output so far is cut off below, since its own Identify lines would otherwise spoil the
    // check that nothing was sent.
    const std::string before = console.Text();
    (void)login.Dispatch(**watch);
    const std::string skipped = console.Text().substr(before.size());
    EXPECT_NE(skipped.find("is longer than 33 bytes: disk skipped"), std::string::npos);
    EXPECT_EQ(skipped.find("Identify test status:"), std::string::npos) << "nothing was sent";

    (void)login.Dispatch(**watch);
    // The search starts behind the output of both earlier dispatches, so only a line printed for
    // the 33-byte name can satisfy it.
    EXPECT_NE(console.Text().find("Identify test status:", before.size() + skipped.size()),
              std::string::npos)
        << "33 bytes is a name like any other";
    EXPECT_EQ(list.Count(), DeviceList::kCapacity);
}

TEST(DeviceList, APasswordOf40BytesIsRefusedAndStartsNoWatch) {
    DeviceList list;
    int started = 0;
    std::deque<std::vector<DiskNotice>> none;
    // Counts how often the login asks for a watch, which shows that a refused password is turned
    // away before one is started.
    DiskLogin login(list, [&] {
        ++started;
        return std::make_unique<ScriptedWatch>(none);
    });
    EXPECT_FALSE(login.Login(std::string(40, 'p')).has_value());
    EXPECT_EQ(started, 0);
    // 39 bytes is the longest password accepted, so the pair pins the limit from both sides.
    EXPECT_TRUE(login.Login(std::string(39, 'p')).has_value());
    EXPECT_EQ(started, 1);
}

} // namespace
} // namespace vtx
