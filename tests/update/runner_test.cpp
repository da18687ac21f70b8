// The one update flow in-process, as every shell drives it: a fleet of three (one changed, one
// that already holds the image, one busy), what the shell hears and in what order, progress that
// rises once per bridge, a "no" that changes nothing, and the restore of a large-region backup.
#include "emulator/emulated_devices.hpp"
#include "support/state_home.hpp"
#include "support/update_fixture.hpp"
#include "update/bridge_match.hpp"
#include "update/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>

namespace vtx {
namespace {

using test::StateHome;

using test::kNew;
using test::kOld;
using test::kRegion;

std::string WriteFile(const StateHome& home, const std::string& name,
                      std::span<const uint8_t> bytes) {
    const auto path = home.Path(name).string();
    test::WriteBytes(path, bytes);
    return path;
}

// A shell that writes down what it hears and answers the question as told.
class RecordingShell final : public RunShell {
  public:
    explicit RecordingShell(bool yes) : yes_(yes) {}

    void Progress(size_t member, Stage stage, double percent) override {
        std::scoped_lock lock(mutex_);
        percents[member].push_back(percent);
        stages[member].push_back(stage);
    }
    void Prepared(size_t member, const UpdatePlan& /*plan*/) override {
        std::scoped_lock lock(mutex_);
        events.push_back("prepared " + std::to_string(member));
    }
    bool Confirm(const std::vector<const UpdateJob*>& changing) override {
        std::scoped_lock lock(mutex_);
        events.push_back("confirm " + std::to_string(changing.size()));
        return yes_;
    }
    std::stop_token BeginChanges(const std::vector<std::string>& devices) override {
        std::scoped_lock lock(mutex_);
        events.push_back("begin " + std::to_string(devices.size()));
        return {};
    }
    void EndChanges() override {
        std::scoped_lock lock(mutex_);
        events.push_back("end");
    }

    std::map<size_t, std::vector<double>> percents;
    std::map<size_t, std::vector<Stage>> stages;
    std::vector<std::string> events;

  private:
    bool yes_;
    std::mutex mutex_;
};

struct Fleet {
    Fleet() {
        for (size_t i = 0; i < models.size(); ++i) {
            models[i].LoadFlash(emu::FactoryFlash(kOld, 128 * 1024));
            devices.Attach("bridge" + std::to_string(i), models[i]);
        }
    }
    std::vector<JobRequest> Requests(const std::string& image) const {
        std::vector<JobRequest> requests;
        for (size_t i = 0; i < models.size(); ++i) {
            UpdateRequest request;
            request.device = "bridge" + std::to_string(i);
            request.image = image;
            request.state = home.Locations();
            requests.push_back(request);
        }
        return requests;
    }

    StateHome home;
    std::array<emu::BridgeModel, 3> models{emu::BridgeModel{emu::BridgeConfig{}},
                                           emu::BridgeModel{emu::BridgeConfig{}},
                                           emu::BridgeModel{emu::BridgeConfig{}}};
    emu::EmulatedDevices devices;
};

TEST(Runner, AFleetOfThreeOneChangedOneUnchangedOneBusy) {
    Fleet fleet;
    const auto imageBytes = emu::MakeFirmwareImage(kNew, kRegion);
    const auto image = WriteFile(fleet.home, "image.bin", imageBytes);
    // bridge1 holds the image already (with its own table); bridge2 is busy with another job.
    auto holding = emu::FactoryFlash(kOld, 128 * 1024);
    std::copy(imageBytes.begin() + 128, imageBytes.end(), holding.begin() + 128);
    fleet.models[1].LoadFlash(holding);
    auto holder = fleet.devices.Open("bridge2");
    ASSERT_TRUE(holder.has_value());
    auto busy = DeviceLease::Acquire(*(*holder)->Reader, *fleet.devices.Identity("bridge2"),
                                     "bridge2", LeaseMode::Exclusive);
    ASSERT_TRUE(busy.has_value());

    RecordingShell shell(true);
    const auto results = RunUpdates(fleet.devices, fleet.Requests(image), shell);
    ASSERT_EQ(results.size(), 3U);
    ASSERT_TRUE(results[0].report.has_value());
    EXPECT_EQ(results[0].report->outcome, Outcome::Success) << results[0].report->message;
    EXPECT_FALSE(results[0].backup.empty());
    ASSERT_TRUE(results[1].report.has_value());
    EXPECT_EQ(results[1].report->outcome, Outcome::Unchanged);
    EXPECT_TRUE(results[1].backup.empty()) << "no backup where nothing is erased";
    EXPECT_FALSE(results[2].report.has_value());
    EXPECT_EQ(results[2].OutcomeToken(), "busy");
    EXPECT_EQ(fleet.models[1].Stats().flashErases, 0U);
    EXPECT_EQ(fleet.models[2].Stats().flashErases, 0U);

    // Prepared in order, one question for the one that changes, the changes begun and ended once.
    EXPECT_EQ(shell.events, (std::vector<std::string>{"prepared 0", "prepared 1", "confirm 1",
                                                      "begin 1", "end"}));
    for (const size_t member : {0U, 1U}) {
        SCOPED_TRACE(member);
        const auto& seen = shell.percents[member];
        ASSERT_FALSE(seen.empty());
        EXPECT_TRUE(std::ranges::is_sorted(seen)) << "one percent per bridge, never back";
        EXPECT_EQ(seen.back(), 100.0);
        EXPECT_EQ(shell.stages[member].back(), Stage::Done);
    }
    // The run with nothing to do is recorded: both updates are in the history.
    const auto records = History::Open(fleet.home.Locations())->Records();
    ASSERT_TRUE(records.has_value());
    EXPECT_EQ(records->size(), 2U);
}

TEST(Runner, ANoChangesNothingAndAFailureEndsShortOfDone) {
    Fleet fleet;
    const auto image = WriteFile(fleet.home, "image.bin", emu::MakeFirmwareImage(kNew, kRegion));
    {
        RecordingShell shell(false);
        const auto results = RunUpdates(fleet.devices, fleet.Requests(image), shell);
        for (size_t i = 0; i < results.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(results[i].OutcomeToken(), "cancelled");
            EXPECT_EQ(fleet.models[i].Stats().flashErases, 0U);
        }
        EXPECT_EQ(shell.events.back(), "confirm 3") << "nothing begins after a no";
    }
    // The erase of 0x5000 is refused on every try: the bridge ends short of done, at the percent
    // it reached.
    const auto faults = emu::ParseFaults("status opcode=0x23 status=0xE0 address=0x5000 count=3");
    ASSERT_TRUE(faults.has_value());
    for (const auto& fault : *faults) {
        fleet.models[0].AddFault(fault);
    }
    RecordingShell shell(true);
    const auto results = RunUpdates(fleet.devices, fleet.Requests(image), shell);
    ASSERT_TRUE(results[0].report.has_value());
    EXPECT_EQ(results[0].report->outcome, Outcome::FailedChanged);
    EXPECT_EQ(shell.stages[0].back(), Stage::Ended);
    EXPECT_LT(shell.percents[0].back(), 100.0);
    EXPECT_TRUE(std::ranges::is_sorted(shell.percents[0]));
    EXPECT_EQ(results[1].report->outcome, Outcome::Success) << "the others go on";
}

// A stop that arrives once the changes have begun but before a bridge's first erase (while its
// backup is written) changes nothing on that bridge.
TEST(Runner, AStopBeforeTheFirstEraseChangesNothing) {
    Fleet fleet;
    const auto image = WriteFile(fleet.home, "image.bin", emu::MakeFirmwareImage(kNew, kRegion));
    class StoppedShell final : public RunShell {
      public:
        std::stop_token BeginChanges(const std::vector<std::string>& /*devices*/) override {
            stop_.request_stop();
            return stop_.get_token();
        }

      private:
        std::stop_source stop_;
    } shell;
    const auto results = RunUpdates(fleet.devices, fleet.Requests(image), shell);
    for (size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(results[i].report.has_value());
        EXPECT_EQ(results[i].OutcomeToken(), "cancelled");
        EXPECT_FALSE(results[i].backup.empty()) << "the backup was taken";
        EXPECT_EQ(fleet.models[i].Stats().flashErases, 0U);
    }
}

// A backup of the large region is restored as it stands: the region comes from its size.
TEST(Runner, ALargeRegionBackupIsRestoredWhole) {
    Fleet fleet;
    const auto original = fleet.models[0].Flash();
    const auto backup =
        WriteFile(fleet.home, "large.bin", std::span(original).first(kLargeImageLimit));
    auto changed = original;
    std::fill(changed.begin() + 0x18000, changed.begin() + 0x19000, 0x5A);
    std::fill(changed.begin() + 0x3000, changed.begin() + 0x4000, 0xA5);
    fleet.models[0].LoadFlash(changed);

    const JobRequest request =
        RestoreRequest{.device = "bridge0", .backup = backup, .state = fleet.home.Locations()};
    EXPECT_EQ(WriteOf(request).region, ImageRegion::Large);
    RecordingShell shell(true);
    const auto results = RunUpdates(fleet.devices, {request}, shell);
    ASSERT_TRUE(results[0].report.has_value()) << results[0].error->message;
    EXPECT_EQ(results[0].report->outcome, Outcome::Success) << results[0].report->message;
    EXPECT_EQ(fleet.models[0].Flash(), original);
}

} // namespace
} // namespace vtx
