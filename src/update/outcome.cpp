// Outcome tokens and words.
#include "update/outcome.hpp"

#include "base/try.hpp"

#include <array>
#include <utility>

namespace vtx {
namespace {

constexpr std::array<std::pair<Outcome, std::string_view>, 5> kTokens{{
    {Outcome::Success, "success"},
    {Outcome::Unchanged, "unchanged"},
    {Outcome::FailedUnchanged, "failed-unchanged"},
    {Outcome::FailedChanged, "failed"},
    {Outcome::Interrupted, "interrupted"},
}};

std::string Plural(size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

} // namespace

std::string_view OutcomeToken(Outcome outcome) {
    for (const auto& [value, token] : kTokens) {
        if (value == outcome) {
            return token;
        }
    }
    return "failed";
}

std::optional<Outcome> OutcomeFromToken(std::string_view token) {
    for (const auto& [value, known] : kTokens) {
        if (known == token) {
            return value;
        }
    }
    return std::nullopt;
}

bool LeavesFlashMixed(Outcome outcome) {
    return outcome == Outcome::FailedChanged || outcome == Outcome::Interrupted;
}

int OutcomeExitCode(Outcome outcome) {
    switch (outcome) {
    case Outcome::Success:
    case Outcome::Unchanged:
        return 0;
    case Outcome::FailedUnchanged:
        return 1;
    case Outcome::FailedChanged:
    case Outcome::Interrupted:
        return 2;
    }
    return 2;
}

std::string SectorRanges(const std::vector<uint32_t>& sectors) {
    std::string text;
    for (size_t i = 0; i < sectors.size();) {
        size_t j = i;
        while (j + 1 < sectors.size() && sectors[j + 1] == sectors[j] + kFlashSectorSize) {
            ++j;
        }
        text += (text.empty() ? "" : ", ") +
                (i == j ? Hex(sectors[i])
                        : Hex(sectors[i]) + "-" + Hex(sectors[j] + kFlashSectorSize - 1));
        i = j + 1;
    }
    return text;
}

std::string UpdateReport::Headline() const {
    // "from version A to B" when both are known; the version after alone otherwise.
    std::string versions;
    if (!versionBefore.empty() && !versionAfter.empty()) {
        versions = " from version " + versionBefore + " to " + versionAfter;
    }
    const std::string after =
        versions.empty() && !versionAfter.empty() ? "; firmware version " + versionAfter : "";
    // The registers may tell the running firmware's version, not the flash's.
    const std::string sameVersion =
        !versionAfter.empty() && versionAfter == versionBefore && !completed.empty()
            ? " The bridge still reports the version it had: the new firmware may show only "
              "after a reset or a power cycle."
            : "";
    switch (outcome) {
    case Outcome::Success:
        if (plainWriter) {
            return "Updated " + device + versions + " with the plain writer, not verified" + after +
                   "." + sameVersion;
        }
        return "Updated " + device + versions + ": " +
               Plural(completed.size(), "sector", "sectors") + " written" +
               (verified ? " and verified" : ", not verified") + " (" +
               std::to_string(counts.erases) + " erases, " + std::to_string(counts.writes) +
               " chunk writes, " + std::to_string(counts.reads) + " chunk reads)" + after + "." +
               sameVersion;
    case Outcome::Unchanged:
        return "The flash of " + device + " already holds this image" +
               (versionBefore.empty() ? "" : " (version " + versionBefore + ")") +
               "; nothing was written.";
    case Outcome::FailedUnchanged:
        return device + ": the update failed: " + message + "; nothing was changed";
    case Outcome::Interrupted:
        return device + ": the update stopped on request";
    case Outcome::FailedChanged:
        return device + ": the update FAILED: " + message;
    }
    return device + ": the update ended in an unknown way";
}

std::string UpdateReport::FlashState() const {
    if (!LeavesFlashMixed(outcome)) {
        return "";
    }
    std::vector<std::string> parts;
    if (!completed.empty()) {
        parts.push_back(SectorRanges(completed) + (completed.size() == 1 ? " holds" : " hold") +
                        " the new image");
    }
    if (brokenSector) {
        parts.push_back(Hex(*brokenSector) + "-" + Hex(*brokenSector + kFlashSectorSize - 1) +
                        " is erased or partly written");
    }
    if (!untouched.empty()) {
        parts.push_back(SectorRanges(untouched) +
                        (untouched.size() == 1 ? " still holds" : " still hold") +
                        " the old firmware");
    }
    std::string text = "State of the flash: ";
    for (size_t i = 0; i < parts.size(); ++i) {
        text += (i == 0 ? "" : "; ") + parts[i];
    }
    return text + ".";
}

std::string UpdateReport::RestoreAdvice() const {
    if (!LeavesFlashMixed(outcome)) {
        return "";
    }
    const std::string region = large ? " --large" : "";
    if (restoreBackup.empty()) {
        return (backup.empty() ? std::string("No backup of the flash from before the update was "
                                             "taken.")
                               : "No backup is known to be of the flash from before the update "
                                 "(the one taken, " +
                                     backup + ", may hold a mix an earlier update left).") +
               " Do not reset or power off the bridge; run the same update again to finish "
               "it:\n  vtxflash update " +
               ShellQuote(device) + " " + ShellQuote(image) + region;
    }
    return "Do not reset or power off the bridge. Run the same update again to finish it (only "
           "the sectors that differ are written), or restore the backup from before the update "
           "with:\n  vtxflash restore " +
           ShellQuote(device) + " " + ShellQuote(restoreBackup);
}

} // namespace vtx
