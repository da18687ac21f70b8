// Outcome tokens and words.
#include "update/outcome.hpp"

#include "base/try.hpp"

#include <array>
#include <utility>

namespace vtx {
namespace {

constexpr std::array<std::pair<Outcome, std::string_view>, 7> kTokens{{
    {Outcome::Success, "success"},
    {Outcome::Unchanged, "unchanged"},
    {Outcome::FailedUnchanged, "failed-unchanged"},
    {Outcome::FailedChanged, "failed"},
    {Outcome::Interrupted, "interrupted"},
    {Outcome::Unverified, "unverified"},
    {Outcome::TableLost, "table-lost"},
}};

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
    // An update that did not read back cannot say the flash is whole: it stays open until a run
    // that reads the flash (an update, which then finds it the target) closes it.
    return outcome == Outcome::FailedChanged || outcome == Outcome::Interrupted ||
           outcome == Outcome::Unverified;
}

int OutcomeExitCode(Outcome outcome) {
    switch (outcome) {
    case Outcome::Success:
    case Outcome::Unchanged:
    case Outcome::Unverified: // what was asked was done; the words say it was not read back
        return 0;
    case Outcome::FailedUnchanged:
        return 1;
    case Outcome::FailedChanged:
    case Outcome::Interrupted:
    case Outcome::TableLost: // a bridge without its configuration is not ready to ship
        return 2;
    }
    return 2;
}

// Joins neighbours while the next address is exactly one sector on, so the list should be
// ascending; a gap, a duplicate or a step back starts a new range. With 0x1000-byte sectors, 0x0,
// 0x1000, 0x2000 ends at 0x2000 + 0x1000 - 1 = 0x2FFF, the last byte and not the last sector's
// address.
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

} // namespace vtx
