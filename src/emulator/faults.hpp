// Fault descriptions for the emulated bridge: what goes wrong, for how long.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vtx::emu {

enum class FaultKind : uint8_t {
    Status,    // answer the next `count` packets of `opcode` with `status`, without executing them
    NoAnswer,  // accept the next `count` packets of `opcode` and never answer them
    ReadError, // the next `count` reads of `lba` fail
    ShortRead, // the next `count` reads of `lba` deliver 511 bytes
    Stray,    // a read of `lba` by someone else arrives after read `at` of the next `count` packets
    Stale,    // the previous answer stays visible during the next `count` packets
    PowerCut, // after `after` executed commands the bridge stops answering until restarted
};

struct Fault {
    FaultKind kind = FaultKind::Status;
    std::optional<uint8_t> opcode;   // Status, NoAnswer: all opcodes when absent
    std::optional<uint32_t> address; // Status, NoAnswer: only flash commands at this address
    uint8_t status = 0x10;           // Status
    uint32_t lba = 0;                // ReadError, ShortRead, Stray
    uint32_t at = 4;                 // Stray: position in the packet, counted in reads
    uint32_t count = 1;              // how many times the fault fires
    uint32_t after = 0;              // every kind: armed once this many commands were executed
};

// One fault per line: a kind, then key=value pairs; numbers in decimal or 0x hexadecimal; '#'
// starts a comment. For example:
//   status opcode=0x25 status=0xE0 count=3 address=0x2280
//   noanswer opcode=0x10
//   readerror lba=0x11 count=2
//   shortread lba=0x41B
//   stray lba=0 at=6 count=1
//   stale count=1
//   powercut after=40
//   stale after=100        (any fault waits with `after` until that many commands ran)
// Gives the faults, or a usage error naming the line that could not be read.
[[nodiscard]] std::expected<std::vector<Fault>, Error> ParseFaults(const std::string& text);

} // namespace vtx::emu
