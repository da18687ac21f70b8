// Names and meanings of the status codes, for messages and the command line's JSON output.
#include "status.hpp"

#include <array>

namespace vtx {
namespace {

// Turns a status code into its symbolic name or a plain sentence, for output only. Both public
// lookups search one constant table through Find and give the same fallback text when no row
// matches, so every code yields printable text. The views point at string literals, so callers may
// keep them for the life of the program.
struct StatusRow {
    uint32_t code;
    std::string_view name;
    std::string_view meaning;
};

constexpr std::array kStatusTable{
    StatusRow{STATUS_BRIDGE_00, "STATUS_BRIDGE_00", "the bridge reported status 0x00"},
    StatusRow{STATUS_BRIDGE_10, "STATUS_BRIDGE_10", "the bridge reported status 0x10"},
    StatusRow{STATUS_BRIDGE_20, "STATUS_BRIDGE_20", "the bridge reported status 0x20"},
    StatusRow{STATUS_BRIDGE_C0, "STATUS_BRIDGE_C0", "the bridge reported status 0xC0"},
    StatusRow{STATUS_BRIDGE_D0, "STATUS_BRIDGE_D0", "the bridge reported status 0xD0"},
    StatusRow{STATUS_BRIDGE_E0, "STATUS_BRIDGE_E0", "the bridge reported status 0xE0"},
    StatusRow{STATUS_BRIDGE_F0, "STATUS_BRIDGE_F0", "the bridge reported status 0xF0"},
    StatusRow{STATUS_ACK_READ_FAILED, "STATUS_ACK_READ_FAILED",
              "a read of the acknowledgement sector failed"},
    StatusRow{STATUS_ACK_TIMEOUT, "STATUS_ACK_TIMEOUT",
              "the time limit passed without an answer from a bridge"},
    StatusRow{STATUS_ACK_UNRECOGNISED, "STATUS_ACK_UNRECOGNISED",
              "the bridge answered with an unrecognised status byte"},
    StatusRow{STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER",
              "the command refused its arguments before anything was sent"},
    StatusRow{STATUS_SEND_FAILED, "STATUS_SEND_FAILED",
              "a sector read of the command packet failed (or the bridge reported 0xFF)"},
    StatusRow{STATUS_NO_DATA, "STATUS_NO_DATA",
              "the bridge acknowledged with status 0x00 and delivered no data"},
    StatusRow{STATUS_ANSWER_UNPROVEN, "STATUS_ANSWER_UNPROVEN",
              "the answer could not be told from the one shown before the command"},
};

// Scans from the top and returns the first match, so codes must be unique for every row to be
// reachable. The pointer refers to the static table and stays valid; null means no row.
const StatusRow* Find(uint32_t status) {
    for (const auto& row : kStatusTable) {
        if (row.code == status) {
            return &row;
        }
    }
    return nullptr;
}

} // namespace

std::string_view StatusName(uint32_t status) {
    const auto* row = Find(status);
    return row != nullptr ? row->name : "unknown status";
}

std::string_view StatusMeaning(uint32_t status) {
    // Zero is answered before the table is searched, so no row can override "success". StatusName
    // has no such case and takes zero through the table like any other code.
    if (status == 0) {
        return "success";
    }
    const auto* row = Find(status);
    return row != nullptr ? row->meaning : "unknown status";
}

} // namespace vtx
