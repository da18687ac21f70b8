// The update planner: reads the flash once, writes only the sectors whose contents differ from
// the target, skips chunks that stay erased, reads back every sector it changed and repairs a
// mismatch, and reports progress as the share of the work it will actually issue.
#pragma once

#include "firmware/firmware.hpp"
#include "firmware/sector_writer.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace vtx {

struct PlanOptions {
    uint32_t limit = kImageLimit; // size of the image region: 0xF000, or 0x1F000 for large images
    ConfigTable config = ConfigTable::KeepBridges;
    Verification verify = Verification::On;
    bool flashOption = false;
};

// The flash bytes the update aims at: the image's bytes, 0xFF where the image ends inside a
// sector, and the bridge's own configuration table in bytes 0 to 127 unless the file's is asked
// for. Whole sectors, at least one.
[[nodiscard]] std::vector<uint8_t>
BuildTarget(std::span<const uint8_t> image, std::span<const uint8_t> current, ConfigTable config);

// Flash addresses of the sectors of target that current does not already hold.
[[nodiscard]] std::vector<uint32_t> SectorsToChange(std::span<const uint8_t> target,
                                                    std::span<const uint8_t> current);

// How an update ended. Kept in the history by a token (update layer) and turned into words there.
enum class Outcome : uint8_t {
    Success,
    Unchanged,       // the flash already held the target; nothing was erased or written
    FailedUnchanged, // failed before anything was erased or written
    FailedChanged,   // the flash was changed and is not the target
    Interrupted,     // stopped on request after a whole, verified sector
    // Every sector was erased and written, and none read back (no verify, or the plain writer):
    // the flash may not hold the target where a write was lost.
    Unverified,
    // The firmware was written whole (or already there), but the bridge is left without its
    // configuration table: it reads erased and no saved table that is this bridge's is known.
    TableLost,
};

struct UpdateCounts {
    uint64_t reads = 0; // chunk reads, verify reads included
    uint64_t erases = 0;
    uint64_t writes = 0;
};

struct UpdateResult {
    Outcome outcome = Outcome::Success;
    std::string message;                  // what failed, when something did
    std::vector<uint32_t> completed;      // sectors written and verified, in order
    std::optional<uint32_t> brokenSector; // sector left erased or partly written
    std::vector<uint32_t> untouched;      // sectors to change that still hold the old contents
    UpdateCounts counts;
};

// Where the update stands with a sector of its plan (index in the order it changes them).
enum class SectorMark : uint8_t {
    Starting, // before the sector is first erased
    Done,     // written and read back
};
// Called on the updater's thread. Returning false for Starting stops the update before that
// sector is touched: a caller that must record how far it got refuses to go further unrecorded.
using SectorMarks = std::function<bool(size_t index, SectorMark mark)>;

class FlashUpdater {
  public:
    FlashUpdater(CommandContext& context, PlanOptions options, ProgressCallback progress = {});

    // Reads the whole image region. On failure the error names the failing address.
    [[nodiscard]] std::expected<std::vector<uint8_t>, Error> ReadCurrent();

    // Brings the flash from current (as ReadCurrent gave it) to target (from BuildTarget). A stop
    // requested through stop is honoured after a whole, verified sector, never inside one.
    [[nodiscard]] UpdateResult Apply(std::span<const uint8_t> current,
                                     std::span<const uint8_t> target, std::stop_token stop = {},
                                     const SectorMarks& marks = {});

    [[nodiscard]] const UpdateCounts& Counts() const { return counts_; }

    // Where progress goes from now on: one updater reads and then applies, so the percent of the
    // whole job rises once from 0 to 100 across both, whoever shows it.
    void SetProgress(ProgressCallback progress) { progress_ = std::move(progress); }
    // The last percent given, 0 to 100.
    [[nodiscard]] double Percent() const { return lastPercent_; }

  private:
    // Whether the sector at address reads back chunk by chunk as old (a read that fails: no).
    [[nodiscard]] bool HoldsOldContents(uint32_t address,
                                        std::span<const uint8_t, kFlashSectorSize> old);
    void Advance(UpdatePhase phase, double units);

    PlanOptions options_;
    FlashChannel flash_;
    ProgressCallback progress_;
    UpdateCounts counts_;
    double done_ = 0;
    double total_ = 0;
    double lastPercent_ = 0;
};

} // namespace vtx
