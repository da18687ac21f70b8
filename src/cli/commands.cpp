// The subcommands that query the bridge or the records: list, identify, version, reset, history,
// status, register, bist, rebuild, raid-verify, mode-change.
#include "cli/commands.hpp"
#include "cli/state.hpp"

#include "discovery/discovery.hpp"
#include "firmware/firmware.hpp"
#include "firmware/version.hpp"
#include "protocol/command.hpp"
#include "protocol/status.hpp"

#include <charconv>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>

namespace vtx::cli {
namespace {

std::expected<ContextPtr, Failure> Open(const Options& options) {
    return OpenDevice(options.device);
}

// A number in decimal or 0x hexadecimal no larger than max.
std::expected<uint32_t, Failure> Number(const std::string& text, uint32_t max, const char* what) {
    std::string_view digits = text;
    int base = 10;
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
        digits.remove_prefix(2);
        base = 16;
    }
    uint32_t value = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() ||
        value > max) {
        return std::unexpected(Failure{
            kExitUsage,
            fmt::format("{} must be a number from 0 to 0x{:X} (decimal or 0x hex), got '{}'", what,
                        max, text)});
    }
    return value;
}

int Fail(const Failure& failure) {
    PrintFailure(failure);
    return failure.code;
}

void PrintBytes(const Options& options, const std::string& what, std::span<const uint8_t> bytes) {
    if (options.json) {
        fmt::print("{}\n",
                   nlohmann::json{{"device", options.device},
                                  {"what", what},
                                  {"bytes", std::vector<uint8_t>(bytes.begin(), bytes.end())}}
                       .dump());
        return;
    }
    for (size_t line = 0; line < bytes.size(); line += 16) {
        const auto row = bytes.subspan(line, std::min<size_t>(16, bytes.size() - line));
        std::string text;
        for (uint8_t b : row) {
            text += std::isprint(b) != 0 ? static_cast<char>(b) : '.';
        }
        fmt::print("{:04x}: {:<47}  |{}|\n", line, fmt::format("{:02x}", fmt::join(row, " ")),
                   text);
    }
}

// Runs a command that has no answer bytes and reports its result.
int Simple(const Options& options, const std::string& what,
           const std::function<uint32_t(CommandContext&)>& command) {
    auto context = Open(options);
    if (!context) {
        return Fail(context.error());
    }
    const uint32_t status = command(**context);
    if (options.json) {
        fmt::print("{}\n",
                   nlohmann::json{
                       {"device", options.device},
                       {"command", what},
                       {"status", status},
                       {"status_name", status == 0 ? "success" : std::string(StatusName(status))}}
                       .dump());
    }
    if (status != 0) {
        return Fail(CommandFailure(**context, options.device, what, status));
    }
    if (!options.json) {
        fmt::print("{}: {} done\n", options.device, what);
    }
    return kExitSuccess;
}

template <size_t N>
int Query(const Options& options, const std::string& what,
          const std::function<uint32_t(CommandContext&, std::span<uint8_t, N>)>& command) {
    auto context = Open(options);
    if (!context) {
        return Fail(context.error());
    }
    std::array<uint8_t, N> answer{};
    const uint32_t status = command(**context, answer);
    if (status != 0) {
        return Fail(CommandFailure(**context, options.device, what, status));
    }
    if ((*context)->AckStatus != STATUS_BRIDGE_20) {
        return Fail(
            {kExitFailedUnchanged,
             fmt::format("{}: the bridge acknowledged {} without data (status 0x00); try again",
                         options.device, what)});
    }
    PrintBytes(options, what, answer);
    return kExitSuccess;
}

} // namespace

int RunList(const Options& options) {
    Session session(options);
    auto disks = ListWholeDisks();
    if (!disks) {
        return Fail({kExitFailedUnchanged, disks.error()});
    }
    std::vector<std::string> nodes;
    for (const auto& disk : *disks) {
        nodes.push_back(disk.node);
    }
    const auto probes = ProbeDisks(nodes);
    nlohmann::json json = nlohmann::json::array();
    if (!options.json) {
        fmt::print("{:<16} {:<7} {:<13} {:>10}  {}\n", "DEVICE", "BRIDGE", "VERSION", "SIZE",
                   "MODEL / NOTE");
    }
    for (size_t i = 0; i < probes.size(); ++i) {
        const auto& probe = probes[i];
        const auto& disk = (*disks)[i];
        const std::string version = probe.version ? VersionText(*probe.version) : "";
        std::string note = disk.model;
        if (probe.openError != 0) {
            note =
                fmt::format("cannot open: {}{}", std::strerror(probe.openError),
                            probe.openError == EACCES ? " (run as root or grant read access)" : "");
        }
        json.push_back(
            {{"device", probe.node},
             {"bridge", probe.Bridge()},
             {"version", version},
             {"size", disk.sizeBytes},
             {"model", disk.model},
             {"identify_status", probe.identifyStatus},
             {"open_error", probe.openError == 0 ? "" : std::strerror(probe.openError)}});
        if (!options.json) {
            fmt::print("{:<16} {:<7} {:<13} {:>9}M  {}\n", probe.node,
                       probe.Bridge() ? "yes" : "no", version.empty() ? "-" : version,
                       disk.sizeBytes >> 20U, note);
        }
    }
    if (options.json) {
        fmt::print("{}\n", json.dump());
    }
    return kExitSuccess;
}

int RunIdentify(const Options& options) {
    Session session(options);
    auto context = Open(options);
    if (!context) {
        return Fail(context.error());
    }
    const uint32_t status = IFCmdIdentify(**context);
    if (options.json) {
        fmt::print(
            "{}\n",
            nlohmann::json{{"device", options.device}, {"bridge", status == 0}, {"status", status}}
                .dump());
    }
    if (status != 0) {
        // Any answer other than success means no bridge took the command; only a failed read is a
        // fault of the device itself.
        auto failure = CommandFailure(**context, options.device, "Identify", status);
        if (status != STATUS_SEND_FAILED && status != STATUS_ACK_READ_FAILED) {
            failure.code = kExitNoBridge;
        }
        return Fail(failure);
    }
    if (!options.json) {
        fmt::print("{}: VTX7740 bridge answered Identify\n", options.device);
    }
    return kExitSuccess;
}

int RunVersion(const Options& options) {
    Session session(options);
    auto context = Open(options);
    if (!context) {
        return Fail(context.error());
    }
    const auto version = ReadFirmwareVersion(**context);
    if (!version) {
        const auto& error = version.error();
        if (error.status == 0) {
            return Fail(
                {kExitFailedUnchanged, fmt::format("{}: the bridge acknowledged register 0x{:X} "
                                                   "without its value (status 0x00); try again",
                                                   options.device, error.reg)});
        }
        return Fail(CommandFailure(**context, options.device,
                                   fmt::format("reading register 0x{:X}", error.reg),
                                   error.status));
    }
    if (options.json) {
        fmt::print(
            "{}\n",
            nlohmann::json{{"device", options.device}, {"version", VersionText(*version)}}.dump());
    } else {
        fmt::print("{}\n", VersionText(*version));
    }
    return kExitSuccess;
}

int RunReset(const Options& options) {
    Session session(options);
    auto context = Open(options);
    if (!context) {
        return Fail(context.error());
    }
    if (!ResetVTX7740(**context)) {
        return Fail(CommandFailure(**context, options.device, "Reset (three attempts)",
                                   (*context)->AckStatus == 0 ? STATUS_SEND_FAILED
                                                              : (*context)->AckStatus));
    }
    if (options.json) {
        fmt::print("{}\n", nlohmann::json{{"device", options.device}, {"reset", true}}.dump());
    } else {
        fmt::print("{}: bridge reset\n", options.device);
    }
    return kExitSuccess;
}

int RunHistory(const Options& options) {
    auto history = History::Open();
    if (!history) {
        return Fail({kExitFailedUnchanged, history.error()});
    }
    auto records = history->Records();
    if (!records) {
        return Fail({kExitFailedUnchanged, records.error()});
    }
    if (options.json) {
        nlohmann::json json = nlohmann::json::array();
        for (const auto& r : *records) {
            json.push_back({{"id", r.id},
                            {"device", r.device},
                            {"image", r.image},
                            {"image_crc32", r.imageCrc32},
                            {"backup", r.backup},
                            {"started", r.started},
                            {"ended", r.ended},
                            {"result", r.ended.empty() ? "unfinished" : r.result}});
        }
        fmt::print("{}\n", json.dump());
        return kExitSuccess;
    }
    if (records->empty()) {
        fmt::print("No updates recorded.\n");
    }
    for (const auto& r : *records) {
        fmt::print("{}  {:<14} {:<11} image {} (crc32 {})  backup {}\n", r.started, r.device,
                   r.ended.empty() ? "UNFINISHED" : r.result, r.image, r.imageCrc32,
                   r.backup.empty() ? "none" : r.backup);
    }
    return kExitSuccess;
}

int RunStatus(const Options& options) {
    Session session(options);
    const std::string& what = options.what;
    if (what == "topology") {
        return Query<64>(options, what, [](CommandContext& c, std::span<uint8_t, 64> a) {
            return IFCmdGetTopology(c, a);
        });
    }
    if (what == "capabilities") {
        return Query<47>(options, what, [](CommandContext& c, std::span<uint8_t, 47> a) {
            return IFCmdGetCapabilities(c, kCascadeAll, kCascadeAll, a);
        });
    }
    if (what == "raid") {
        return Query<68>(options, what, [](CommandContext& c, std::span<uint8_t, 68> a) {
            return IFCmdGetRAIDStatus(c, kCascadeAll, kCascadeAll, a);
        });
    }
    if (what == "disks") {
        return Query<384>(options, what, [](CommandContext& c, std::span<uint8_t, 384> a) {
            return IFCmdGetDiskStatus(c, kCascadeAll, kCascadeAll, a);
        });
    }
    return Query<8>(options, what, [](CommandContext& c, std::span<uint8_t, 8> a) {
        return IFCmdGetEnclosureStatus(c, kCascadeAll, kCascadeAll, a);
    });
}

int RunRegisterGet(const Options& options) {
    Session session(options);
    const auto reg = Number(options.reg, 0xFFFF, "REG");
    if (!reg) {
        return Fail(reg.error());
    }
    return Query<1>(options, fmt::format("register 0x{:X}", *reg),
                    [&](CommandContext& c, std::span<uint8_t, 1> a) {
                        return IFCmdGetRegister(c, kCascadeAll, kCascadeAll,
                                                static_cast<uint16_t>(*reg), a[0]);
                    });
}

int RunRegisterSet(const Options& options) {
    Session session(options);
    const auto reg = Number(options.reg, 0xFFFF, "REG");
    const auto value = Number(options.value, 0xFF, "VALUE");
    if (!reg || !value) {
        return Fail(!reg ? reg.error() : value.error());
    }
    return Simple(options, fmt::format("setting register 0x{:X}", *reg), [&](CommandContext& c) {
        return IFCmdSetRegister(c, kCascadeAll, kCascadeAll, static_cast<uint16_t>(*reg),
                                static_cast<uint8_t>(*value));
    });
}

int RunBistStart(const Options& options) {
    Session session(options);
    const auto p1 = Number(options.p1, 0xFF, "P1");
    const auto p2 = Number(options.p2, 0xFF, "P2");
    const auto p3 = Number(options.p3, 0xFF, "P3");
    for (const auto* p : {&p1, &p2, &p3}) {
        if (!*p) {
            return Fail(p->error());
        }
    }
    return Simple(options, "self test start", [&](CommandContext& c) {
        return IFCmdBistStart(c, kCascadeAll, kCascadeAll, static_cast<uint8_t>(*p1),
                              static_cast<uint8_t>(*p2), static_cast<uint8_t>(*p3));
    });
}

int RunBistStop(const Options& options) {
    Session session(options);
    return Query<15>(options, "self test result", [](CommandContext& c, std::span<uint8_t, 15> a) {
        return IFCmdBistStop(c, kCascadeAll, kCascadeAll, a);
    });
}

int RunRebuild(const Options& options, bool verify) {
    Session session(options);
    const auto selector = Number(options.p1, 0xFF, "SELECTOR");
    const auto index = Number(options.p2, 0xFF, "INDEX");
    if (!selector || !index) {
        return Fail(!selector ? selector.error() : index.error());
    }
    if (*selector < 0x80 || *selector > 0x83 || *index > 15) {
        return Fail({kExitUsage, "SELECTOR must be 0x80 to 0x83 and INDEX 0 to 15"});
    }
    return Simple(options, verify ? "RAID verify" : "RAID rebuild", [&](CommandContext& c) {
        const auto s = static_cast<uint8_t>(*selector);
        const auto i = static_cast<uint8_t>(*index);
        return verify ? IFCmdVerify(c, kCascadeAll, kCascadeAll, s, i)
                      : IFCmdRebuild(c, kCascadeAll, kCascadeAll, s, i);
    });
}

int RunModeChange(const Options& options) {
    Session session(options);
    std::ifstream in(options.image, std::ios::binary);
    std::vector<uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.eof() && !in) {
        return Fail({kExitFailedUnchanged, fmt::format("cannot read {}", options.image)});
    }
    if (data.size() != kPayloadSize) {
        return Fail({kExitUsage, fmt::format("mode data {} must be exactly 128 bytes, it is {}",
                                             options.image, data.size())});
    }
    return Simple(options, "mode change", [&](CommandContext& c) {
        return IFCmdModeChange(c, kCascadeAll, kCascadeAll,
                               std::span<const uint8_t, kPayloadSize>(data.data(), kPayloadSize));
    });
}

} // namespace vtx::cli
