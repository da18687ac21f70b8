// The fault matrix: each vtxflash command that touches the flash, against each fault kind of the
// emulated bridge at the first command, in the middle and at the end of its work. Every row holds
// one invariant: exit 0 only when the flash (and the backup, when one was written) holds exactly
// what the command promised; otherwise a documented exit code, a message that names the state of
// the flash, and the bridge's configuration table never lost. The tool runs in process, on a bridge
// emulated in the same process: what is tested is the command's outcome, not the kernel's path to
// the disk, which the other end-to-end tests take.
#include "cli/cli_main.hpp"
#include "emulator/bridge_model.hpp"
#include "emulator/emulated_devices.hpp"
#include "emulator/faults.hpp"
#include "emulator_process.hpp"
#include "workspace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

namespace vtx {
namespace {

using test::ProcessResult;
using test::ReadBytes;
using test::Workspace;

constexpr uint32_t kRegion = 0xF000;
constexpr uint32_t kSector = 0x1000;
constexpr uint32_t kFlashSize = 0x20000;
constexpr uint32_t kConfigSize = 128;
constexpr const char* kOldVersion = "010000000001";
constexpr const char* kNewVersion = "020000000002";

enum class Command : uint8_t { Update, Exact, NoVerify, Backup, Verify, Reset };

struct CommandShape {
    const char* name;
    // Commands the emulator executes on a clean run, and where the work on the flash begins;
    // the points of a row are placed by them.
    uint32_t commands;
    uint32_t workStarts;
};

CommandShape ShapeOf(Command command) {
    switch (command) {
    case Command::Update: // Identify, 6 registers, 480 reads; 15 x (1 + 32 + 32); 6 registers
        return {"Update", 1468, 487};
    case Command::Exact: // the same preparation; the table read, 15 x (1 + 32)
        return {"Exact", 989, 487};
    case Command::NoVerify:
        return {"NoVerify", 988, 487};
    case Command::Backup: // Identify, 480 reads
        return {"Backup", 481, 1};
    case Command::Verify:
        return {"Verify", 481, 1};
    case Command::Reset:
        return {"Reset", 1, 0};
    }
    return {"", 0, 0};
}

bool ChangesFlash(Command command) {
    return command == Command::Update || command == Command::Exact || command == Command::NoVerify;
}

enum class Point : uint8_t { First, Middle, Last };

uint32_t AfterFor(Command command, Point point) {
    const CommandShape shape = ShapeOf(command);
    switch (point) {
    case Point::First:
        return 0;
    case Point::Middle:
        return shape.workStarts + (shape.commands - shape.workStarts) / 2;
    case Point::Last:
        return shape.commands - 30; // inside the last sector's work (or the last chunks read)
    }
    return 0;
}

const char* PointName(Point point) {
    return point == Point::First ? "First" : point == Point::Middle ? "Middle" : "Last";
}

struct Row {
    std::string name;
    Command command;
    std::string faults;
    std::vector<std::string> extra; // further arguments of the command
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name << " [" << row.faults << "]";
}

std::vector<Row> Rows() {
    std::vector<Row> rows;
    const Command all[] = {Command::Update, Command::Exact,  Command::NoVerify,
                           Command::Backup, Command::Verify, Command::Reset};
    const Command writers[] = {Command::Update, Command::Exact, Command::NoVerify};
    const Command readers[] = {Command::Update, Command::Exact, Command::NoVerify, Command::Backup,
                               Command::Verify};
    auto add = [&rows](Command command, const std::string& what, const std::string& faults,
                       std::vector<std::string> extra = {}) {
        rows.push_back(
            {std::string(ShapeOf(command).name) + "_" + what, command, faults, std::move(extra)});
    };

    // Faults placed by time: the first command, the middle and the last sector of the work.
    struct Timed {
        const char* name;
        const char* fault;
    };
    const Timed timed[] = {
        {"AckReadError", "readerror lba=0x11"},
        {"PacketShortRead", "shortread lba=0x71"}, // a header word of every packet
        {"StrayRead", "stray lba=0 at=6"},
        {"StaleAnswer", "stale"},
        {"PowerCut", "powercut"},
    };
    for (Command command : all) {
        for (const auto& fault : timed) {
            for (Point point : {Point::First, Point::Middle, Point::Last}) {
                // Reset is one command: there is no middle, and no earlier answer to go stale.
                if (command == Command::Reset &&
                    (point != Point::First || std::string(fault.name) == "StaleAnswer")) {
                    continue;
                }
                // A bridge without power never answers: each of its commands costs the whole
                // answer wait, twice (with the resend), three times. A short wait keeps the row
                // about the outcome, not about waiting.
                std::vector<std::string> extra;
                if (std::string(fault.name) == "PowerCut") {
                    extra = {"--answer-wait", "250"};
                }
                add(command, std::string(fault.name) + PointName(point),
                    std::string(fault.fault) + " after=" + std::to_string(AfterFor(command, point)),
                    extra);
            }
        }
    }

    // Faults placed by flash address: the first, a middle and the last sector or chunk.
    for (Command command : readers) {
        add(command, "ReadAnsweredWithoutData", "status opcode=0x20 status=0x00 address=0x0");
        add(command, "ReadNeverHasData", "status opcode=0x20 status=0x00 address=0x7800 count=99");
        add(command, "ReadRefused", "status opcode=0x20 status=0xE0 address=0xEF80 count=99");
    }
    for (Command command : writers) {
        add(command, "RegisterWithoutData", "status opcode=0x50 status=0x00 count=99");
        // The flash size is asked only for the large region; a refusal only warns.
        add(command, "CapabilitiesRefusedLarge", "status opcode=0x11 status=0xE0 count=99",
            {"--large"});
        add(command, "EraseRefusedMiddle",
            "status opcode=0x23 status=0xE0 address=0x7000 count=99");
        add(command, "EraseRefusedOnce", "status opcode=0x23 status=0xE0 address=0x0");
        add(command, "WriteRefusedLast", "status opcode=0x25 status=0xE0 address=0xEF80 count=99");
        add(command, "WriteLostFirst", "status opcode=0x25 status=0x20 address=0x0");
        add(command, "WriteLostMiddle", "status opcode=0x25 status=0x20 address=0x7000");
        add(command, "WriteLostLast", "status opcode=0x25 status=0x20 address=0xEF80");
        add(command, "WriteNoAnswer", "noanswer opcode=0x25 address=0x7000");
    }
    add(Command::Reset, "Refused", "status opcode=0xF0 status=0xE0 count=99");
    add(Command::Reset, "NoAnswerOnce", "noanswer opcode=0xF0");
    return rows;
}

// What the flash holds, sector by sector, as a failed update's JSON states it: "completed",
// "broken" and "untouched" sector address lists.
struct StatedFlash {
    std::vector<uint32_t> updated;
    std::vector<uint32_t> old;
    std::vector<uint32_t> broken;
};

std::optional<StatedFlash> ParseState(const std::string& out) {
    const auto json = nlohmann::json::parse(out, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return std::nullopt;
    }
    StatedFlash stated;
    for (const auto& [key, into] :
         {std::pair<const char*, std::vector<uint32_t>*>{"completed", &stated.updated},
          {"untouched", &stated.old},
          {"broken", &stated.broken}}) {
        if (!json.contains(key) || !json[key].is_array()) {
            return std::nullopt;
        }
        *into = json[key].get<std::vector<uint32_t>>();
    }
    return stated;
}

bool SameRange(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t from,
               uint32_t to) {
    return a.size() >= to && b.size() >= to &&
           std::equal(a.begin() + from, a.begin() + to, b.begin() + from);
}

// What the in-process bridge left: its flash and what it saw, as the emulator's status says it.
struct BridgeEnd {
    std::vector<uint8_t> flash;
    nlohmann::json status;
};

constexpr const char* kDevice = "bridge0";

// Runs vtxflash with args (kDevice naming the bridge) on a bridge emulated in process with faults
// and the flash in flashPath, in a child process of its own: the run takes over signals, standard
// output and error, as the tool's process. The flash the bridge was left with is written back to
// flashPath; the child's output and the bridge's status are read from files in the workspace.
ProcessResult RunTool(const Workspace& work, const std::string& faults,
                      const std::filesystem::path& flashPath, std::vector<std::string> args,
                      BridgeEnd& end) {
    const auto out = work.Path("tool.out");
    const auto err = work.Path("tool.err");
    const auto status = work.Path("bridge-status.json");
    const pid_t child = ::fork();
    if (child == 0) {
        for (const std::string& variable : work.Environment()) {
            const auto equals = variable.find('=');
            ::setenv(variable.substr(0, equals).c_str(), variable.substr(equals + 1).c_str(), 1);
        }
        const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (outFd < 0 || errFd < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) {
            ::_exit(120);
        }
        emu::BridgeConfig config;
        auto parsed = emu::ParseFaults(faults);
        if (!parsed) {
            ::_exit(121);
        }
        config.faults = std::move(*parsed);
        emu::BridgeModel model(std::move(config));
        model.LoadFlash(ReadBytes(flashPath));
        args.insert(args.begin(), "vtxflash");
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        const int code =
            cli::Main(static_cast<int>(args.size()), argv.data(), [&model](ChannelOptions options) {
                auto devices = std::make_unique<emu::EmulatedDevices>(options);
                devices->Attach(kDevice, model);
                return devices;
            });
        std::fflush(stdout);
        std::fflush(stderr);
        const auto flash = model.Flash();
        std::ofstream(flashPath, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(flash.data()),
                   static_cast<std::streamsize>(flash.size()));
        const auto stats = model.Stats();
        nlohmann::json commands = nlohmann::json::object();
        for (const auto& [opcode, count] : stats.commandsByOpcode) {
            commands[fmt::format("0x{:02X}", opcode)] = count;
        }
        std::ofstream(status) << nlohmann::json{
            {"commands_by_opcode", commands},
            {"violations", stats.violations},
            {"faults_fired", stats.faultsFired},
            {"powered_off",
             stats.poweredOff}}.dump();
        ::_exit(code);
    }
    int waited = 0;
    ::waitpid(child, &waited, 0);
    const auto text = [](const std::filesystem::path& path) {
        const auto bytes = ReadBytes(path);
        return std::string(bytes.begin(), bytes.end());
    };
    end.flash = ReadBytes(flashPath);
    end.status = nlohmann::json::parse(text(status), nullptr, false);
    return {.exitCode = WIFEXITED(waited) ? WEXITSTATUS(waited) : 128 + WTERMSIG(waited),
            .out = text(out),
            .err = text(err)};
}

class FaultMatrix : public ::testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, ExitZeroOnlyWhenTheFlashHoldsWhatWasPromised) {
    const Row& row = GetParam();
    Workspace work;

    const auto oldImage = work.Image(kOldVersion);
    const std::vector<uint8_t> old = work.BridgeFlash(kOldVersion, "flash.bin");
    const auto flashPath = work.Path("flash.bin");
    std::vector<uint8_t> target = ReadBytes(work.Image(kNewVersion));
    std::copy_n(old.begin(), kConfigSize, target.begin()); // the bridge keeps its table

    const std::string disk = kDevice;
    const std::string newImage = work.Path(std::string("image-") + kNewVersion + "-61440.bin");
    const std::string backupPath = work.Path("backup.bin").string();

    std::vector<std::string> args;
    switch (row.command) {
    case Command::Update:
        args = {"update", disk, newImage, "--yes", "--json"};
        break;
    case Command::Exact:
        args = {"update", disk, newImage, "--yes", "--exact", "--json"};
        break;
    case Command::NoVerify:
        args = {"update", disk, newImage, "--yes", "--no-verify", "--json"};
        break;
    case Command::Backup:
        args = {"backup", disk, backupPath};
        break;
    case Command::Verify:
        args = {"verify", disk, oldImage};
        break;
    case Command::Reset:
        args = {"reset", disk};
        break;
    }
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    BridgeEnd end;
    const ProcessResult result = RunTool(work, row.faults, flashPath, args, end);
    ASSERT_TRUE(end.status.is_object()) << "the run ended with exit " << result.exitCode << "\n"
                                        << result.err;
    const auto& flash = end.flash;
    const auto& status = end.status;
    SCOPED_TRACE("exit " + std::to_string(result.exitCode) + "\nstdout: " + result.out +
                 "\nstderr: " + result.err + "\nemulator: " + status.dump());

    EXPECT_TRUE(status["faults_fired"].get<int>() > 0 || status["powered_off"].get<bool>())
        << "the fault never fired, so the row tests nothing";
    EXPECT_EQ(status["violations"].size(), 0U) << "the tool broke the protocol under the fault";
    EXPECT_EQ(flash.size(), kFlashSize);
    EXPECT_TRUE(SameRange(flash, old, kRegion, kFlashSize)) << "beyond the region is never touched";
    EXPECT_TRUE(result.exitCode == 0 || !result.err.empty()) << "a failure says what failed";

    if (!ChangesFlash(row.command)) {
        EXPECT_EQ(flash, old) << "this command never changes the flash";
        switch (row.command) {
        case Command::Backup:
            if (result.exitCode == 0) {
                EXPECT_EQ(ReadBytes(backupPath),
                          std::vector<uint8_t>(old.begin(), old.begin() + kRegion))
                    << "a backup that claims success holds the flash exactly";
            } else {
                EXPECT_TRUE(result.exitCode == 1 || result.exitCode == 5);
                EXPECT_FALSE(std::filesystem::exists(backupPath)) << "whole backup or nothing";
            }
            break;
        case Command::Verify:
            // The flash holds the image, so a mismatch would be a wrong result.
            EXPECT_TRUE(result.exitCode == 0 || result.exitCode == 1 || result.exitCode == 5);
            break;
        case Command::Reset:
            if (result.exitCode == 0) {
                EXPECT_GE(status["commands_by_opcode"].value("0xF0", 0), 1)
                    << "a reset reported done was executed";
            } else {
                EXPECT_TRUE(result.exitCode == 1 || result.exitCode == 5);
            }
            break;
        default:
            break;
        }
        return;
    }

    // An update. Every update here takes a backup first; its path is in the history.
    const auto history = work.History();
    std::string backup;
    if (history.is_array() && !history.empty()) {
        backup = history[0].value("backup", "");
    }
    const bool flashIsTarget = SameRange(flash, target, 0, kRegion);
    // The backup holds the region read: the large one with --large.
    const bool large = std::ranges::find(row.extra, "--large") != row.extra.end();
    const std::vector<uint8_t> oldRegion(old.begin(), old.begin() + (large ? 0x1F000 : kRegion));
    switch (result.exitCode) {
    case 0:
        if (row.command == Command::Update) {
            EXPECT_TRUE(flashIsTarget) << "'written and verified' over a wrong flash";
        } else if (!flashIsTarget) {
            // Without read-back a lost write cannot be seen; the output must not claim more.
            const auto json = nlohmann::json::parse(result.out, nullptr, false);
            EXPECT_TRUE(json.is_object() && json.value("verified", true) == false)
                << "an unverified write must say so";
        }
        EXPECT_TRUE(SameRange(flash, old, 0, kConfigSize)) << "the bridge's table is kept";
        ASSERT_FALSE(backup.empty());
        EXPECT_EQ(ReadBytes(backup), oldRegion);
        break;
    case 1:
    case 5:
        EXPECT_EQ(flash, old) << "exit " << result.exitCode << " promises an unchanged flash";
        EXPECT_NE(result.err.find("nothing was changed"), std::string::npos)
            << "the message names the state";
        break;
    case 2: {
        const auto stated = ParseState(result.out);
        ASSERT_TRUE(stated) << "exit 2 states what the flash holds";
        EXPECT_NE(result.err.find("State of the flash: "), std::string::npos)
            << "and says it in words";
        for (uint32_t sector : stated->updated) {
            EXPECT_TRUE(SameRange(flash, target, sector, sector + kSector))
                << "sector " << sector << " is said to hold the new image";
        }
        for (uint32_t sector : stated->old) {
            EXPECT_TRUE(SameRange(flash, old, sector, sector + kSector))
                << "sector " << sector << " is said to hold the old firmware";
        }
        EXPECT_EQ(stated->updated.size() + stated->old.size() + stated->broken.size(),
                  kRegion / kSector)
            << "every sector of the region is accounted for";
        // The table is never lost: it is on the bridge, or in the backup the message names.
        ASSERT_FALSE(backup.empty());
        EXPECT_EQ(ReadBytes(backup), oldRegion);
        EXPECT_NE(result.err.find(backup), std::string::npos) << "the restore command names it";
        break;
    }
    default:
        ADD_FAILURE() << "exit " << result.exitCode << " is not a documented failure of update";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& row) { return row.param.name; });

} // namespace
} // namespace vtx
