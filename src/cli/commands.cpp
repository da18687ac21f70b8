// The subcommands that find bridges and ask them who they are: list, identify, version, reset.
#include "cli/commands.hpp"
#include "cli/bridge_command.hpp"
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

// Whether an update of the device did not finish (in this user's history or the machine's
// record), and the backup that undoes it.
nlohmann::json UnfinishedJson(const BridgeRecords& known) {
    // A backup path is given only when an unfinished record exists and nothing is left in
    // unchecked. Otherwise "restore_backup" is an empty string, even while "unfinished" is true,
    // so a reader of the JSON must look at both keys.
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
    // Gives one entry for each name, in the order given and with repeats kept: naming the same
    // disk twice yields two rows.
    std::vector<DiskInfo> disks;
    for (const auto& device : named) {
        const auto found = std::ranges::find_if(
            all, [&](const DiskInfo& disk) { return SameFile(disk.node, device); });
        if (found != all.end()) {
            disks.push_back(*found);
            // The listed disk's size, model and serial are kept, but its node becomes the path the
            // user typed, so the probe, the notices and the output all use that spelling.
            disks.back().node = device;
            continue;
        }
        DiskInfo disk;
        disk.node = device;
        disk.name = std::filesystem::path(device).filename().string();
        // The overload taking an error_code does not throw. On failure its return value is a huge
        // number rather than a size, hence the 0 below; a path that does not exist ends up as a
        // disk of size 0.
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
    // The machine's list is read even when disks are named, because NamedDisks looks them up in
    // it. A failure here therefore ends the command in both cases.
    auto disks = ListWholeDisks();
    if (!disks) {
        return session.Fail(disks.error());
    }
    if (!options.positionals.empty()) {
        disks = NamedDisks(*disks, options.positionals);
    }
    // From here on nodes, probes, records and disks are matched by index alone: entry i of each
    // must be the same disk. Filtering or sorting one of them means doing the same to the others.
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
        // A disk that is not a bridge gets empty records instead of being skipped, which keeps the
        // indexes in step.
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
        // Tested before the plain open error, whose branch would drop the refusal text. The row
        // gets a short note and the full text is kept for the end.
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
        // Only bridges carry the "unfinished" and "restore_backup" keys; for other disks they are
        // absent, not false.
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
        // Printed once after the loop, so the output is a single array, which is [] when there are
        // no disks.
        session.Result(DumpJson(json) + "\n");
    }
    for (const auto& refusal : refusals) {
        session.Notice("note: " + refusal);
    }
    // A disk that could not be opened is reported in its row and does not turn the listing into a
    // failure.
    return session.Finish(kExitSuccess);
}

int RunIdentify(Session& session) {
    const Options& options = session.Opts();
    auto opened = Open(session, Changes::Nothing);
    if (!opened) {
        return session.Fail(opened.error());
    }
    // Only a reference: opened holds the context and has to outlive every use of it.
    CommandContext& context = *opened->context;
    const uint32_t status = WithFreshAnswer(context, [&] { return IFCmdIdentify(context); });
    if (status != 0) {
        return session.Fail(CommandError(*opened->context, options.device, "Identify", status));
    }
    if (options.json) {
        // This point is reached only with status 0, so "bridge" is true and "status" is 0 in every
        // answer printed here; other statuses leave through Fail above.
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
        // The error brings both the step that failed and its status, so the message can name that
        // step instead of a fixed word as in RunIdentify.
        return session.Fail(
            CommandError(*opened->context, options.device, error.message, error.status));
    }
    if (options.json) {
        nlohmann::json json{{"device", options.device}, {"version", VersionText(*version)}};
        // Uses the records Open already gathered, so the device is not examined again. The plain
        // output is the version alone.
        json.update(UnfinishedJson(opened->known));
        session.Result(DumpJson(json) + "\n");
    } else {
        session.Result(VersionText(*version) + "\n");
    }
    return session.Finish(kExitSuccess);
}

int RunReset(Session& session) {
    const Options& options = session.Opts();
    // Unlike identify and version, this asks Open for Changes::Bridge, since a reset acts on the
    // bridge instead of just reading from it.
    auto opened = Open(session, Changes::Bridge);
    if (!opened) {
        return session.Fail(opened.error());
    }
    if (const uint32_t status = ResetBridge(*opened->context); status != 0) {
        // The attempt count is fixed text here; it has to be kept in step with what ResetBridge
        // does.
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

} // namespace vtx::cli
