// The update planner's read, plan and apply steps; each sector goes through the sector routine.
#include "firmware/planner.hpp"

#include "base/try.hpp"
#include "protocol/command.hpp"

#include <algorithm>

namespace vtx {
namespace {

// Work is counted in short commands; a long packet (a chunk write) costs about eight times the
// sector reads of a short one, so the bar moves with the reads actually issued.
constexpr double kWriteCost = 8.0;
constexpr uint32_t kChunksPerSector = kFlashSectorSize / kChunkSize;
constexpr int kRepairs = 2;

double SectorCost(std::span<const uint8_t> sector, bool verify) {
    double cost = 1; // the erase
    for (uint32_t offset = 0; offset < kFlashSectorSize; offset += kChunkSize) {
        cost += IsErased(sector.subspan(offset, kChunkSize)) ? 0 : kWriteCost;
    }
    return cost + (verify ? kChunksPerSector : 0);
}

} // namespace

std::vector<uint8_t> BuildTarget(std::span<const uint8_t> image, std::span<const uint8_t> current,
                                 ConfigTable config) {
    const size_t sectors =
        std::max<size_t>(1, (image.size() + kFlashSectorSize - 1) / kFlashSectorSize);
    std::vector<uint8_t> target(sectors * kFlashSectorSize, 0xFF);
    std::ranges::copy(image, target.begin());
    if (config == ConfigTable::KeepBridges) {
        std::copy_n(current.begin(), std::min<size_t>(kConfigTableSize, current.size()),
                    target.begin());
    }
    return target;
}

std::vector<uint32_t> SectorsToChange(std::span<const uint8_t> target,
                                      std::span<const uint8_t> current) {
    std::vector<uint32_t> sectors;
    for (uint32_t address = 0; address < target.size(); address += kFlashSectorSize) {
        const auto wanted = target.subspan(address, kFlashSectorSize);
        if (address + kFlashSectorSize > current.size() ||
            !std::ranges::equal(wanted, current.subspan(address, kFlashSectorSize))) {
            sectors.push_back(address);
        }
    }
    return sectors;
}

FlashUpdater::FlashUpdater(CommandContext& context, PlanOptions options, ProgressCallback progress)
    : options_(options), flash_(context, options.flashOption), progress_(std::move(progress)) {
    // Until the flash is read the plan is unknown: assume every sector of the region changes, so
    // the estimate can only shrink and the bar only jump forward.
    const double chunks = static_cast<double>(options_.limit / kChunkSize);
    total_ = chunks + options_.limit / kFlashSectorSize + chunks * kWriteCost +
             (options_.verify == Verification::On ? chunks : 0);
}

void FlashUpdater::Advance(UpdatePhase phase, double units) {
    done_ += units;
    const double percent = std::min(100.0, std::max(lastPercent_, done_ / total_ * 100.0));
    lastPercent_ = percent;
    if (progress_) {
        progress_({phase, percent});
    }
}

std::expected<std::vector<uint8_t>, Error> FlashUpdater::ReadCurrent() {
    std::vector<uint8_t> flash(options_.limit);
    for (uint32_t sector = 0; sector < options_.limit; sector += kFlashSectorSize) {
        const uint32_t end = std::min(options_.limit, sector + kFlashSectorSize);
        {
            // One hold per flash sector: its chunks prove each other's answers. Progress is told
            // after it, so that what the callback does may use the device.
            const ExchangeHold hold(flash_.Context());
            for (uint32_t address = sector; address < end; address += kChunkSize) {
                auto read = flash_.ReadChunk(address,
                                             std::span(flash).subspan(address).first<kChunkSize>());
                ++counts_.reads;
                if (!read) {
                    return std::unexpected(std::move(read.error()));
                }
            }
        }
        Advance(UpdatePhase::Reading, (end - sector) / kChunkSize);
    }
    return flash;
}

bool FlashUpdater::HoldsOldContents(uint32_t address,
                                    std::span<const uint8_t, kFlashSectorSize> old) {
    std::array<uint8_t, kChunkSize> chunk{};
    const ExchangeHold hold(flash_.Context());
    for (uint32_t offset = 0; offset < kFlashSectorSize; offset += kChunkSize) {
        if (!flash_.ReadChunk(address + offset, chunk)) {
            return false;
        }
        ++counts_.reads;
        if (!std::equal(chunk.begin(), chunk.end(), old.begin() + offset)) {
            return false;
        }
    }
    return true;
}

UpdateResult FlashUpdater::Apply(std::span<const uint8_t> current, std::span<const uint8_t> target,
                                 std::stop_token stop, const SectorMarks& marks) {
    UpdateResult result;
    const auto sectors = SectorsToChange(target, current);
    const bool verify = options_.verify == Verification::On;
    // Now the real work is known.
    total_ = done_;
    for (uint32_t address : sectors) {
        total_ += SectorCost(target.subspan(address, kFlashSectorSize), verify);
    }
    if (total_ <= 0) {
        total_ = 1;
    }
    const SectorWriteOptions sectorOptions{
        .skip = ChunkSkip::Erased, .verify = options_.verify, .repairs = kRepairs};
    result.untouched = sectors;
    for (size_t index = 0; index < sectors.size(); ++index) {
        const uint32_t address = sectors[index];
        const auto wanted = target.subspan(address).first<kFlashSectorSize>();
        if (marks && !marks(index, SectorMark::Starting)) {
            result.outcome =
                result.completed.empty() ? Outcome::FailedUnchanged : Outcome::Interrupted;
            result.message = "stopped before the sector at " + Hex(address) +
                             ": how far the update got could not be recorded";
            result.counts = counts_;
            return result;
        }
        const auto written =
            WriteFlashSector(flash_, address, wanted, sectorOptions, [&](SectorEvent event) {
                switch (event) {
                case SectorEvent::Erased:
                    ++counts_.erases;
                    Advance(UpdatePhase::Erasing, 1);
                    break;
                case SectorEvent::ChunkWritten:
                    ++counts_.writes;
                    Advance(UpdatePhase::Writing, kWriteCost);
                    break;
                case SectorEvent::ChunkRead:
                    ++counts_.reads;
                    Advance(UpdatePhase::Verifying, 1);
                    break;
                case SectorEvent::Rewrite:
                    // A repair is work the plan did not foresee.
                    total_ += SectorCost(wanted, verify);
                    break;
                }
            });
        if (!written) {
            result.message = written.error().message;
            result.counts = counts_;
            // An erase the bridge refused may have changed nothing: the sector read back says
            // what it holds. Still the old contents: it is untouched (and with no sector done
            // before it, nothing was changed at all). Otherwise, or unreadable: erased or partly
            // written.
            // An erase never sent (another process held the device) changed nothing either.
            const auto& place = written.error().flash;
            if (place && place->step == FlashStep::Erase &&
                (!place->changed ||
                 HoldsOldContents(address, current.subspan(address).first<kFlashSectorSize>()))) {
                result.outcome =
                    result.completed.empty() ? Outcome::FailedUnchanged : Outcome::FailedChanged;
                return result;
            }
            result.untouched.erase(result.untouched.begin());
            result.outcome = Outcome::FailedChanged;
            result.brokenSector = address;
            return result;
        }
        result.untouched.erase(result.untouched.begin()); // this sector is no longer old
        result.completed.push_back(address);
        if (marks) {
            (void)marks(index, SectorMark::Done);
        }
        if (stop.stop_requested() && index + 1 < sectors.size()) {
            result.outcome = Outcome::Interrupted;
            result.message = "stopped on request after the sector at " + Hex(address);
            result.counts = counts_;
            return result;
        }
    }
    done_ = total_;
    Advance(verify ? UpdatePhase::Verifying : UpdatePhase::Writing, 0);
    result.counts = counts_;
    return result;
}

} // namespace vtx
