// The subcommands that query the bridge or the records: list, identify, version, reset, history,
// status, register, bist, rebuild, raid-verify, mode-change.
#include "cli/commands.hpp"
#include "cli/device.hpp"
#include "cli/update_common.hpp"

#include "discovery/discovery.hpp"
#include "firmware/firmware.hpp"
#include "firmware/version.hpp"
#include "protocol/command.hpp"
#include "protocol/status.hpp"
#include "update/bridge_match.hpp"
#include "update/device.hpp"
#include "update/lease.hpp"
#include "update/state.hpp"

#include "base/files.hpp"
#include "base/try.hpp"

#include "update/json_text.hpp"
#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <unistd.h>

namespace vtx::cli {
namespace {

// Whether a command changes the bridge: such a command holds the device's exclusive lease for
// its whole run; a query interleaves with other users exchange by exchange.
enum class Changes : uint8_t { Bridge, Nothing };

// The lease (when the command changes the bridge) and the context, held together for the run.
struct Opened {
    std::optional<DeviceLease> lease;
    ContextPtr context;
    BridgeRecords known; // what is remembered of this bridge
};

std::expected<Opened, Error> Open(Session& session, Changes changes) {
    const Options& options = session.Opts();
    Opened opened;
    opened.context = VTX_TRY(session.Devices().Open(options.device));
    if (changes == Changes::Bridge) {
        // The lease is taken on the descriptor every read then goes through.
        opened.lease.emplace(VTX_TRY(
            LeaseOn(session.Devices(), *opened.context, options.device, LeaseMode::Exclusive)));
    }
    opened.known = WarnIfUnfinished(session, *opened.context, options.device);
    return opened;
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
                        max, text.size() > 40 ? text.substr(0, 40) + "..." : text),
            ""});
    }
    return value;
}

void PrintBytes(Session& session, const std::string& what, std::span<const uint8_t> bytes) {
    const Options& options = session.Opts();
    if (options.json) {
        session.Result(
            DumpJson(nlohmann::json{{"device", options.device},
                                    {"what", what},
                                    {"bytes", std::vector<uint8_t>(bytes.begin(), bytes.end())}}) +
            "\n");
        return;
    }
    for (size_t line = 0; line < bytes.size(); line += 16) {
        const auto row = bytes.subspan(line, std::min<size_t>(16, bytes.size() - line));
        std::string text;
        for (uint8_t b : row) {
            text += std::isprint(b) != 0 ? static_cast<char>(b) : '.';
        }
        session.Result(fmt::format("{:04x}: {:<47}  |{}|\n", line,
                                   fmt::format("{:02x}", fmt::join(row, " ")), text));
    }
}

// Runs a command that changes the bridge and has no answer bytes, and reports its result.
int Simple(Session& session, const std::string& what,
           const std::function<uint32_t(CommandContext&)>& command) {
    const Options& options = session.Opts();
    auto opened = Open(session, Changes::Bridge);
    if (!opened) {
        return session.Fail(opened.error());
    }
    const uint32_t status = command(*opened->context);
    if (status != 0) {
        return session.Fail(CommandError(*opened->context, options.device, what, status));
    }
    if (options.json) {
        session.Result(DumpJson(nlohmann::json{{"device", options.device},
                                               {"command", what},
                                               {"status", status},
                                               {"status_name", "success"}}) +
                       "\n");
    } else {
        session.Result(fmt::format("{}: {} done\n", options.device, what));
    }
    return session.Finish(kExitSuccess);
}

// Runs a command with answer bytes and shows them; a command that stops a self test changes the
// bridge and holds the lease.
template <size_t N>
int Query(Session& session, const std::string& what, Changes changes,
          const std::function<uint32_t(CommandContext&, std::span<uint8_t, N>)>& command) {
    const Options& options = session.Opts();
    auto opened = Open(session, changes);
    if (!opened) {
        return session.Fail(opened.error());
    }
    std::array<uint8_t, N> answer{};
    CommandContext& context = *opened->context;
    const auto exchange = [&] { return WithData(context, command(context, answer)); };
    // A query that changes nothing may be sent again, so an answer still showing from the
    // previous exchange is settled; one that changes the bridge is sent once.
    const uint32_t status =
        changes == Changes::Nothing ? WithFreshAnswer(context, exchange) : exchange();
    if (status != 0) {
        return session.Fail(CommandError(*opened->context, options.device, what, status));
    }
    PrintBytes(session, what, answer);
    return session.Finish(kExitSuccess);
}

} // namespace

namespace {

// Whether an update of the device did not finish (in this user's history or the machine's
// record), and the backup that undoes it.
nlohmann::json UnfinishedJson(const BridgeRecords& known) {
    const bool checked = known.unfinished && known.unchecked.empty();
    return {{"unfinished", known.unfinished.has_value()},
            {"restore_backup", checked ? known.unfinished->restoreBackup : ""}};
}

} // namespace

namespace {

// The disks named, as the machine's list has them; one the list does not hold (a file, a disk of
// no size) as it is, so that it is probed and said all the same.
std::vector<DiskInfo> NamedDisks(const std::vector<DiskInfo>& all,
                                 const std::vector<std::string>& named) {
    std::vector<DiskInfo> disks;
    for (const auto& device : named) {
        const auto found = std::ranges::find_if(
            all, [&](const DiskInfo& disk) { return SameFile(disk.node, device); });
        if (found != all.end()) {
            disks.push_back(*found);
            disks.back().node = device;
            continue;
        }
        DiskInfo disk;
        disk.node = device;
        disk.name = std::filesystem::path(device).filename().string();
        std::error_code error;
        const auto size = std::filesystem::file_size(device, error);
        disk.sizeBytes = error ? 0 : size;
        disks.push_back(std::move(disk));
    }
    return disks;
}

} // namespace

int RunList(Session& session) {
    const Options& options = session.Opts();
    auto disks = ListWholeDisks();
    if (!disks) {
        return session.Fail(disks.error());
    }
    if (!options.positionals.empty()) {
        disks = NamedDisks(*disks, options.positionals);
    }
    std::vector<std::string> nodes;
    for (const auto& disk : *disks) {
        nodes.push_back(disk.node);
    }
    const auto probes = ProbeDisks(nodes, session.Devices().Options());
    nlohmann::json json = nlohmann::json::array();
    std::vector<std::string> refusals; // said after the table, which they would break
    // The warnings about unfinished updates come before the table, not inside it.
    std::vector<BridgeRecords> records;
    for (const auto& probe : probes) {
        records.push_back(probe.Bridge() ? WarnIfUnfinished(session, probe.node) : BridgeRecords{});
    }
    if (!options.json) {
        session.Result(fmt::format("{:<16} {:<7} {:<13} {:>10}  {}\n", "DEVICE", "BRIDGE",
                                   "VERSION", "SIZE", "MODEL / NOTE"));
    }
    for (size_t i = 0; i < probes.size(); ++i) {
        const auto& probe = probes[i];
        const auto& disk = (*disks)[i];
        const BridgeRecords& known = records[i];
        const std::string version = probe.version ? VersionText(*probe.version) : "";
        std::string note = disk.model;
        if (!probe.refusal.empty()) {
            note = fmt::format("cannot open: {}, and udisks2 did not open it (see below)",
                               ErrnoText(probe.openError));
            refusals.push_back(probe.refusal);
        } else if (probe.openError != 0) {
            note =
                fmt::format("cannot open: {}{}", ErrnoText(probe.openError),
                            probe.openError == EACCES ? " (run as root or grant read access)" : "");
        }
        nlohmann::json entry{{"device", probe.node},
                             {"bridge", probe.Bridge()},
                             {"version", version},
                             {"size", disk.sizeBytes},
                             {"model", disk.model},
                             {"serial", disk.serial},
                             {"identify_status", probe.identifyStatus},
                             {"open_error", probe.openError == 0 ? "" : ErrnoText(probe.openError)},
                             {"udisks_refusal", probe.refusal}};
        if (probe.Bridge()) {
            entry.update(UnfinishedJson(known));
        }
        json.push_back(entry);
        if (!options.json) {
            session.Result(fmt::format(
                "{:<16} {:<7} {:<13} {:>9}M  {}\n", probe.node, probe.Bridge() ? "yes" : "no",
                version.empty() ? "-" : version, disk.sizeBytes >> 20U, note));
        }
    }
    if (options.json) {
        session.Result(DumpJson(json) + "\n");
    }
    for (const auto& refusal : refusals) {
        session.Notice("note: " + refusal);
    }
    return session.Finish(kExitSuccess);
}

int RunIdentify(Session& session) {
    const Options& options = session.Opts();
    auto opened = Open(session, Changes::Nothing);
    if (!opened) {
        return session.Fail(opened.error());
    }
    CommandContext& context = *opened->context;
    const uint32_t status = WithFreshAnswer(context, [&] { return IFCmdIdentify(context); });
    if (status != 0) {
        return session.Fail(CommandError(*opened->context, options.device, "Identify", status));
    }
    if (options.json) {
        session.Result(DumpJson(nlohmann::json{
                           {"device", options.device}, {"bridge", true}, {"status", status}}) +
                       "\n");
    } else {
        session.Result(fmt::format("{}: VTX7740 bridge answered Identify\n", options.device));
    }
    return session.Finish(kExitSuccess);
}

int RunVersion(Session& session) {
    const Options& options = session.Opts();
    auto opened = Open(session, Changes::Nothing);
    if (!opened) {
        return session.Fail(opened.error());
    }
    const auto version = ReadFirmwareVersion(*opened->context);
    if (!version) {
        const auto& error = version.error();
        return session.Fail(
            CommandError(*opened->context, options.device, error.message, error.status));
    }
    if (options.json) {
        nlohmann::json json{{"device", options.device}, {"version", VersionText(*version)}};
        json.update(UnfinishedJson(opened->known));
        session.Result(DumpJson(json) + "\n");
    } else {
        session.Result(VersionText(*version) + "\n");
    }
    return session.Finish(kExitSuccess);
}

int RunReset(Session& session) {
    const Options& options = session.Opts();
    auto opened = Open(session, Changes::Bridge);
    if (!opened) {
        return session.Fail(opened.error());
    }
    if (const uint32_t status = ResetBridge(*opened->context); status != 0) {
        return session.Fail(
            CommandError(*opened->context, options.device, "Reset (three attempts)", status));
    }
    if (options.json) {
        session.Result(DumpJson(nlohmann::json{{"device", options.device}, {"reset", true}}) +
                       "\n");
    } else {
        session.Result(fmt::format("{}: bridge reset\n", options.device));
    }
    return session.Finish(kExitSuccess);
}

int RunStatus(Session& session) {
    const Options& options = session.Opts();
    const std::string& what = options.raw.what;
    if (what == "topology") {
        return Query<64>(
            session, what, Changes::Nothing,
            [](CommandContext& c, std::span<uint8_t, 64> a) { return IFCmdGetTopology(c, a); });
    }
    if (what == "capabilities") {
        return Query<47>(session, what, Changes::Nothing,
                         [](CommandContext& c, std::span<uint8_t, 47> a) {
                             return IFCmdGetCapabilities(c, kCascadeAll, kCascadeAll, a);
                         });
    }
    if (what == "raid") {
        return Query<68>(session, what, Changes::Nothing,
                         [](CommandContext& c, std::span<uint8_t, 68> a) {
                             return IFCmdGetRAIDStatus(c, kCascadeAll, kCascadeAll, a);
                         });
    }
    if (what == "disks") {
        return Query<384>(session, what, Changes::Nothing,
                          [](CommandContext& c, std::span<uint8_t, 384> a) {
                              return IFCmdGetDiskStatus(c, kCascadeAll, kCascadeAll, a);
                          });
    }
    return Query<8>(session, what, Changes::Nothing,
                    [](CommandContext& c, std::span<uint8_t, 8> a) {
                        return IFCmdGetEnclosureStatus(c, kCascadeAll, kCascadeAll, a);
                    });
}

int RunRegisterGet(Session& session) {
    const Options& options = session.Opts();
    const auto reg = Number(options.raw.reg, 0xFFFF, "REG");
    if (!reg) {
        return session.Fail(reg.error());
    }
    return Query<1>(session, fmt::format("register 0x{:X}", *reg), Changes::Nothing,
                    [&](CommandContext& c, std::span<uint8_t, 1> a) {
                        return IFCmdGetRegister(c, kCascadeAll, kCascadeAll,
                                                static_cast<uint16_t>(*reg), a[0]);
                    });
}

int RunRegisterSet(Session& session) {
    const Options& options = session.Opts();
    const auto reg = Number(options.raw.reg, 0xFFFF, "REG");
    const auto value = Number(options.raw.value, 0xFF, "VALUE");
    if (!reg || !value) {
        return session.Fail(!reg ? reg.error() : value.error());
    }
    const std::string what = fmt::format("setting register 0x{:X}", *reg);
    auto opened = Open(session, Changes::Bridge);
    if (!opened) {
        return session.Fail(opened.error());
    }
    CommandContext& context = *opened->context;
    const auto number = static_cast<uint16_t>(*reg);
    const uint32_t status =
        IFCmdSetRegister(context, kCascadeAll, kCascadeAll, number, static_cast<uint8_t>(*value));
    if (status != 0) {
        return session.Fail(CommandError(context, options.device, what, status));
    }
    // A bridge may say "done" to a register it does not let be written: read it back.
    uint8_t held = 0;
    const uint32_t read = WithFreshAnswer(context, [&] {
        return WithData(context, IFCmdGetRegister(context, kCascadeAll, kCascadeAll, number, held));
    });
    const bool holds = read == 0 && held == *value;
    if (options.json) {
        nlohmann::json json{{"device", options.device},
                            {"command", what},
                            {"status", status},
                            {"value", *value},
                            {"holds", holds}};
        if (read == 0) {
            json["read_back"] = held;
        }
        session.Result(DumpJson(json) + "\n");
    }
    if (read != 0) {
        return session.Fail(Failure{kExitFailedUnchanged,
                                    fmt::format("{}: register 0x{:X} was set, but reading it back "
                                                "failed ({}): whether it holds 0x{:02X} is not "
                                                "known",
                                                options.device, *reg, StatusName(read), *value),
                                    ""});
    }
    if (!holds) {
        return session.Fail(Failure{kExitFailedUnchanged,
                                    fmt::format("{}: the bridge said done, but register 0x{:X} "
                                                "reads back 0x{:02X}, not 0x{:02X}: it does not "
                                                "hold the value written (a read-only register?)",
                                                options.device, *reg, held, *value),
                                    ""});
    }
    if (!options.json) {
        session.Result(
            fmt::format("{}: {} done; it reads back 0x{:02X}\n", options.device, what, held));
    }
    return session.Finish(kExitSuccess);
}

int RunBistStart(Session& session) {
    const Options& options = session.Opts();
    const auto p1 = Number(options.raw.p1, 0xFF, "P1");
    const auto p2 = Number(options.raw.p2, 0xFF, "P2");
    const auto p3 = Number(options.raw.p3, 0xFF, "P3");
    for (const auto* p : {&p1, &p2, &p3}) {
        if (!*p) {
            return session.Fail(p->error());
        }
    }
    return Simple(session, "self test start", [&](CommandContext& c) {
        return IFCmdBistStart(c, kCascadeAll, kCascadeAll, static_cast<uint8_t>(*p1),
                              static_cast<uint8_t>(*p2), static_cast<uint8_t>(*p3));
    });
}

int RunBistStop(Session& session) {
    return Query<15>(session, "self test result", Changes::Bridge,
                     [](CommandContext& c, std::span<uint8_t, 15> a) {
                         return IFCmdBistStop(c, kCascadeAll, kCascadeAll, a);
                     });
}

int RunRebuild(Session& session, bool verify) {
    const Options& options = session.Opts();
    const auto selector = Number(options.raw.p1, 0xFF, "SELECTOR");
    const auto index = Number(options.raw.p2, 0xFF, "INDEX");
    if (!selector || !index) {
        return session.Fail(!selector ? selector.error() : index.error());
    }
    if (*selector < 0x80 || *selector > 0x83 || *index > 15) {
        return session.Fail(
            Failure{kExitUsage, "SELECTOR must be 0x80 to 0x83 and INDEX 0 to 15", ""});
    }
    const char* what = verify ? "RAID verify" : "RAID rebuild";
    return Simple(session, what, [&](CommandContext& c) {
        const auto s = static_cast<uint8_t>(*selector);
        const auto i = static_cast<uint8_t>(*index);
        return verify ? IFCmdVerify(c, kCascadeAll, kCascadeAll, s, i)
                      : IFCmdRebuild(c, kCascadeAll, kCascadeAll, s, i);
    });
}

int RunModeChange(Session& session) {
    const Options& options = session.Opts();
    auto data = ReadRegularFile(options.image, kPayloadSize + 1, "mode data");
    if (!data) {
        return session.Fail(data.error());
    }
    if (data->bytes.size() != kPayloadSize) {
        return session.Fail(Failure{kExitUsage,
                                    fmt::format("mode data {} must be exactly 128 bytes, it is {}",
                                                options.image, data->size),
                                    ""});
    }
    return Simple(session, "mode change", [&](CommandContext& c) {
        return IFCmdModeChange(
            c, kCascadeAll, kCascadeAll,
            std::span<const uint8_t, kPayloadSize>(data->bytes.data(), kPayloadSize));
    });
}

} // namespace vtx::cli
