// The update planner's read, plan, write and verify steps.
#include "firmware/planner.hpp"

#include "protocol/command.hpp"
#include "protocol/console.hpp"

#include <algorithm>
#include <cstdio>

namespace vtx {
namespace {

// Work is counted in short commands; a long packet (a chunk write) costs about eight times the
// sector reads of a short one, so the bar moves with the reads actually issued.
constexpr double kWriteCost = 8.0;
constexpr uint32_t kChunksPerSector = kFlashSectorSize / kChunkSize;
constexpr int kRepairs = 2;

bool AllErased(std::span<const uint8_t> bytes) {
    return std::ranges::all_of(bytes, [](uint8_t b) { return b == 0xFF; });
}

double SectorCost(std::span<const uint8_t> sector, bool verify) {
    double cost = 1; // the erase
    for (uint32_t offset = 0; offset < kFlashSectorSize; offset += kChunkSize) {
        cost += AllErased(sector.subspan(offset, kChunkSize)) ? 0 : kWriteCost;
    }
    return cost + (verify ? kChunksPerSector : 0);
}

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

} // namespace

const char* PhaseName(UpdatePhase phase) {
    switch (phase) {
    case UpdatePhase::Reading:
        return "Reading";
    case UpdatePhase::Erasing:
        return "Erasing";
    case UpdatePhase::Writing:
        return "Writing";
    case UpdatePhase::Verifying:
        return "Verifying";
    }
    return "";
}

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
    : context_(context), options_(options), progress_(std::move(progress)) {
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

bool FlashUpdater::ReadRange(uint32_t address, uint32_t length, uint8_t* out, std::string& error) {
    for (uint32_t offset = 0; offset < length; offset += kChunkSize) {
        const uint32_t status = ReadFlashChunk(
            context_, address + offset, std::span<uint8_t, kChunkSize>(out + offset, kChunkSize),
            options_.flashOption);
        ++counts_.reads;
        if (status != 0) {
            error = "reading flash at " + Hex(address + offset) + " failed three times (" +
                    DescribeStatus(status) + ")";
            return false;
        }
        Advance(UpdatePhase::Reading, 1);
    }
    return true;
}

std::expected<std::vector<uint8_t>, std::string> FlashUpdater::ReadCurrent() {
    std::vector<uint8_t> flash(options_.limit);
    std::string error;
    if (!ReadRange(0, options_.limit, flash.data(), error)) {
        return std::unexpected(error);
    }
    return flash;
}

bool FlashUpdater::WriteSector(uint32_t address, std::span<const uint8_t> bytes,
                               std::string& error) {
    ConsolePrintf("Erase 4KB of ROM address = 0x%X\n", address);
    const uint32_t erased = WithRetries([&] {
        return IFCmdEraseFlashRomSector(context_, kCascadeAll, kCascadeAll, address,
                                        options_.flashOption);
    });
    ++counts_.erases;
    if (erased != 0) {
        ConsolePrintf("\nErase 4KB from ROM address 0x%X fail!!!\n", address);
        error = "erasing the sector at " + Hex(address) + " failed three times (" +
                DescribeStatus(erased) + ")";
        return false;
    }
    Advance(UpdatePhase::Erasing, 1);
    ConsolePrintf("Writing firmware file address = 0x%X to VTX7740......\n", address);
    for (uint32_t offset = 0; offset < kFlashSectorSize; offset += kChunkSize) {
        const auto chunk = bytes.subspan(offset, kChunkSize);
        if (AllErased(chunk)) {
            continue; // the erase already left these bytes
        }
        const uint32_t written = WithRetries([&] {
            return IFCmdWriteFlashRom(
                context_, kCascadeAll, kCascadeAll, address + offset,
                std::span<const uint8_t, kChunkSize>(chunk.data(), kChunkSize),
                options_.flashOption);
        });
        ++counts_.writes;
        if (written != 0) {
            ConsolePrintf("\nWrite firmware file address = 0x%X to VTX7740 fail!!!\n",
                          address + offset);
            error = "writing flash at " + Hex(address + offset) + " failed three times (" +
                    DescribeStatus(written) + ")";
            return false;
        }
        Advance(UpdatePhase::Writing, kWriteCost);
    }
    return true;
}

UpdateResult FlashUpdater::Apply(std::span<const uint8_t> current, std::span<const uint8_t> target,
                                 std::stop_token stop) {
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
    result.untouched = sectors;
    std::vector<uint8_t> readBack(kFlashSectorSize);
    for (size_t index = 0; index < sectors.size(); ++index) {
        const uint32_t address = sectors[index];
        const auto wanted = target.subspan(address, kFlashSectorSize);
        std::string error;
        bool good = false;
        for (int attempt = 0; attempt <= kRepairs && !good; ++attempt) {
            if (attempt > 0) {
                // A repair is work the plan did not foresee.
                total_ += SectorCost(wanted, verify);
                ConsolePrintf("\nVerify of ROM address 0x%X fail!!! Writing the sector again\n",
                              address);
            }
            if (!WriteSector(address, wanted, error)) {
                break;
            }
            if (!verify) {
                good = true;
                break;
            }
            std::string readError;
            if (!ReadRange(address, kFlashSectorSize, readBack.data(), readError)) {
                error = readError + " while verifying the sector at " + Hex(address);
                break;
            }
            good = std::ranges::equal(readBack, wanted);
            if (!good) {
                error = "the sector at " + Hex(address) + " did not read back as written after " +
                        std::to_string(kRepairs + 1) + " writes";
            }
        }
        result.untouched.erase(result.untouched.begin()); // this sector is no longer old
        if (!good) {
            result.outcome = UpdateOutcome::FailedChanged;
            result.brokenSector = address;
            result.message = error;
            result.counts = counts_;
            return result;
        }
        result.completed.push_back(address);
        if (stop.stop_requested() && index + 1 < sectors.size()) {
            result.outcome = UpdateOutcome::Interrupted;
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
