// The command line's texts and checks that are not one command's: the help's shared parts and
// examples, the subcommand as typed and its nearest match, dates, and the last-resort failure.
#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace vtx::cli {

inline constexpr const char* kDeviceHelp =
    "block device node of a disk behind the bridge (/dev/sdX), or a disk image file";

inline constexpr const char* kGlobalOptionsHelp =
    "Global options (before or after the subcommand and its arguments):\n"
    "  --json         print the result, or the failure, as one JSON object\n"
    "  -v,--verbose   show the protocol's console lines on standard error\n"
    "  -q,--quiet     show no progress and no notices\n"
    "  --log FILE     append a timestamped log of the run to FILE\n"
    "  --trace FILE   record every exchange with the bridge into FILE, a new file\n"
    "  --answer-wait MS\n"
    "                 wait at most MS milliseconds for the bridge's answer to one command\n"
    "                 before sending it again (default 1000; 0: no real-time bound)\n"
    "  --answer-margin N\n"
    "                 once the bridge answered a kind of command, wait N times its longest\n"
    "                 answer before sending a lost one again (default 4; 0: always MS)\n";

inline constexpr const char* kTopExamples =
    "Examples:\n"
    "  vtxflash list                                   find the bridges of this machine\n"
    "  vtxflash update /dev/sdb firmware.bin           back up, update and verify one bridge\n"
    "  vtxflash update --all firmware.bin --yes        update every bridge at once\n";

// Two or three examples for each subcommand's help.
inline const std::map<std::string, const char*> kExamples{
    {"list", "  vtxflash list\n  vtxflash list --json\n"},
    {"watch", "  vtxflash watch\n  vtxflash watch --update firmware.bin --json\n"},
    {"identify", "  vtxflash identify /dev/sdb && echo bridge\n"},
    {"version", "  vtxflash version /dev/sdb\n  vtxflash version /dev/sdb --json\n"},
    {"update", "  vtxflash update /dev/sdb firmware.bin\n"
               "  vtxflash update /dev/sdb /dev/sdc firmware.bin --yes\n"
               "  vtxflash update --all firmware.bin --json\n"},
    {"restore",
     "  vtxflash restore /dev/sdb\n"
     "  vtxflash restore /dev/sdb ~/.local/state/vtxflash/backups/sdb-20261217T101500Z.bin\n"},
    {"backup",
     "  vtxflash backup /dev/sdb sdb-flash.bin\n  vtxflash backup /dev/sdb big.bin --large\n"},
    {"verify", "  vtxflash verify /dev/sdb firmware.bin\n"},
    {"reset", "  vtxflash reset /dev/sdb\n"},
    {"history", "  vtxflash history\n  vtxflash history --bridge SER123 --since 2026-12-01 --json\n"
                "  vtxflash history forget 20261218T101500Z-4242-0\n"},
    {"status", "  vtxflash status /dev/sdb raid\n  vtxflash status /dev/sdb disks --json\n"},
    {"register", "  vtxflash register get /dev/sdb 0xFF1\n"},
    {"bist", "  vtxflash bist start /dev/sdb 1 0 0\n  vtxflash bist stop /dev/sdb\n"},
    {"rebuild", "  vtxflash rebuild /dev/sdb 0x80 0\n"},
    {"raid-verify", "  vtxflash raid-verify /dev/sdb 0x80 0\n"},
    {"mode-change", "  vtxflash mode-change /dev/sdb mode.bin\n"},
};

// How many single-character edits turn a into b.
[[nodiscard]] size_t EditDistance(const std::string& a, const std::string& b);
// The first word that is neither an option nor an option's value: the subcommand as typed.
[[nodiscard]] std::string FirstWord(const std::vector<std::string>& args);
// A failure the tool did not foresee. Once an update has begun (device names the flash it
// changes), the flash may hold part of it: say so, never "nothing was done".
int InternalError(const std::string& device, const std::string& what);
// A UTC date (2026-12-01) or time (2026-12-01T08:00:00Z), as the history stores its times: a
// value the history cannot compare would match nothing and look like an empty history.
[[nodiscard]] CLI::Validator UtcTime();
// An option of command that takes such a time: help is what it selects, "records started
// before", followed by the forms it takes.
CLI::Option* AddUtcOption(CLI::App* command, const std::string& name, std::string& into,
                          const std::string& help);

} // namespace vtx::cli
