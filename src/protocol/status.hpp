// Status codes that every command and transport operation returns: one byte in an unsigned word.
#pragma once

#include <cstdint>
#include <string_view>

namespace vtx {

// Bridge statuses pass through unchanged; the host adds the F1, F2, F4 and F6 codes. 0xFF is both
// the bridge's own 0xFF and a failed packet read: a result of 0xFF cannot tell the two apart.
inline constexpr uint32_t STATUS_BRIDGE_00 = 0x00;
inline constexpr uint32_t STATUS_BRIDGE_10 = 0x10;
inline constexpr uint32_t STATUS_BRIDGE_20 = 0x20;
inline constexpr uint32_t STATUS_BRIDGE_C0 = 0xC0;
inline constexpr uint32_t STATUS_BRIDGE_D0 = 0xD0;
inline constexpr uint32_t STATUS_BRIDGE_E0 = 0xE0;
inline constexpr uint32_t STATUS_BRIDGE_F0 = 0xF0;
inline constexpr uint32_t STATUS_BRIDGE_FF = 0xFF;
inline constexpr uint32_t STATUS_ACK_READ_FAILED = 0xF1;
inline constexpr uint32_t STATUS_ACK_TIMEOUT = 0xF2;
inline constexpr uint32_t STATUS_ACK_UNRECOGNISED = 0xF4;
inline constexpr uint32_t STATUS_INVALID_PARAMETER = 0xF6;
inline constexpr uint32_t STATUS_SEND_FAILED = 0xFF;

// The host's word for a command of the data rule that succeeded by its rule (status 0) while the
// bridge acknowledged it with status 0x00, which carries no answer bytes: the data the caller
// asked for did not arrive. Outside the byte range of every real status, so no command returns
// it; WithData (command layer) is the one place that gives it.
inline constexpr uint32_t STATUS_NO_DATA = 0x100;

// The host's word for an answer that could not be told from the one that stood in the
// acknowledgement sector before the command (another program's, or this one's before): nothing
// in the sector ties an answer to its packet, so such an answer is never taken. Outside the byte
// range too; only the fresh-answer guard of the command layer gives it.
inline constexpr uint32_t STATUS_ANSWER_UNPROVEN = 0x101;

// The table's name of a code ("STATUS_ACK_TIMEOUT"), or "unknown status" for a value outside it.
[[nodiscard]] std::string_view StatusName(uint32_t status);

// One sentence a user can read: what the code means on the host side.
[[nodiscard]] std::string_view StatusMeaning(uint32_t status);

} // namespace vtx
