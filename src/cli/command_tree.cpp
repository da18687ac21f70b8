// The subcommands of vtxflash and their options: what each one takes, and what runs it.
#include "cli/command_tree.hpp"

#include "cli/arguments.hpp"
#include "cli/commands.hpp"

#include <algorithm>

namespace vtx::cli {

// Declares the subcommands and binds their options straight to the fields of one Options object.
// Parsing a command fires a callback that only stores its handler in action; the caller invokes it
// later, once the Session exists. AddAll must therefore run before the parse. Fields such as
// image, positionals and device serve several commands, which works because one run carries out
// one command. The names also go into commands_, which Known and Closest search when checking the
// word the user typed.
CommandTree::CommandTree(CLI::App& app, Options& options) : app_(app), options_(options) {}

// Global options may also follow the subcommand's own arguments.
CLI::App* CommandTree::Add(CLI::App* parent, const char* name, const char* help,
                           std::function<int(Session&)> run) {
    auto* command = parent->add_subcommand(name, help);
    command->fallthrough();
    // An empty run marks a group such as trace or bist, which only holds subcommands, or history,
    // which sets its own callback later.
    if (run) {
        // run is copied into the callback, because the parameter is gone by the time the parser
        // calls it. Parsing must not do the work itself: the configuration and the Session come
        // after it.
        command->callback([this, run] { action = run; });
    }
    // Nested names such as "forget" and "get" go into the same flat list as the top-level ones,
    // without their parent.
    commands_.emplace_back(name);
    return command;
}

CLI::App* CommandTree::AddDevice(CLI::App* parent, const char* name, const char* help,
                                 std::function<int(Session&)> run) {
    auto* command = Add(parent, name, help, std::move(run));
    // Added before the caller adds anything else, so DEVICE is the first positional: in "verify
    // /dev/sdb firmware.bin" the device comes before the image.
    command->add_option("DEVICE", options_.device, kDeviceHelp)->required();
    return command;
}

void CommandTree::AddAll() {
    // The order of these calls is the order of the commands in the help, and also the order in
    // which Closest tries the names.
    AddDiscoveryCommands();
    AddBridgeCommands();
    AddFlashCommands();
    AddRecordCommands();
    AddRawCommands();
}

// Finding the bridges: list, watch (and its station), station-status.
void CommandTree::AddDiscoveryCommands() {
    Options& o = options_;
    auto* list =
        Add(&app_, "list", "probe every whole disk of the machine for a bridge, in parallel",
            [](Session& session) { return RunList(session); });
    // Not required: with no words the list stays empty, which stands for probing every whole disk.
    // update and station-status fill the same vector.
    list->add_option("DEVICE", o.positionals,
                     "probe only these devices (nothing is sent to any other disk)");
    auto* watch = Add(&app_, "watch",
                      "show each whole disk as it comes and goes and the list of bridges "
                      "after it, until interrupted (asks the password for sudo unless root)",
                      [](Session& session) { return RunWatch(session); });
    watch->add_flag("--password-stdin", o.watch.passwordStdin,
                    "read the password for sudo from the first line of standard input");
    // Despite its name, this variable is the --update option, kept so that the options below can
    // refer to it. Its image lands in o.image, the field that a station's section of the
    // configuration fills too.
    auto* station =
        watch->add_option("--update", o.image,
                          "station mode: update every bridge that arrives to IMAGE (a bridge "
                          "that holds it already is left alone), several at once; Ctrl-C stops "
                          "each after its current sector");
    watch
        ->add_option("--ports", o.watch.ports,
                     "station mode: update only bridges at these ports: udev's ID_PATH "
                     "(globs allowed, as 'pci-0000:00:14.0-usb-0:3*') or device nodes; every "
                     "other bridge is listed once and never written")
        ->needs(station);
    watch
        ->add_option("--report", o.reportPath,
                     "station mode: append one CSV row per bridge to this file (a "
                     "production record; the header is written once)")
        ->needs(station);
    watch
        ->add_flag("-y,--yes", o.yes,
                   "station mode: update the bridges already attached at the start without "
                   "asking")
        ->needs(station);
    watch
        ->add_option("--station", o.watch.station,
                     "station mode as [station NAME] of the configuration sets it (ports, "
                     "image, report, attached = update|skip); the options given override it")
        ->excludes(station);
    watch
        ->add_option("--grant-timeout", o.watch.grantTimeout,
                     "seconds to wait for sudo on each disk before stopping it")
        ->check(CLI::Range(1, 3600))
        ->capture_default_str();
    auto* stationStatus = Add(&app_, "station-status",
                              "what a station is doing: each port, the counts since its start and "
                              "the last failure with what to do",
                              [](Session& session) { return RunStationStatus(session); });
    stationStatus
        ->add_option("NAME", o.positionals,
                     "the station's name (default: the station started without --station)")
        ->expected(0, 1);
}

// One bridge's answers that change nothing: identify, version; and reset.
void CommandTree::AddBridgeCommands() {
    // identify, version and reset need nothing beyond DEVICE, so what AddDevice returns is not
    // kept.
    AddDevice(&app_, "identify", "probe DEVICE with Identify: exit 0 when a bridge answers",
              [](Session& session) { return RunIdentify(session); });
    AddDevice(&app_, "version", "print the bridge's firmware version (twelve hex digits)",
              [](Session& session) { return RunVersion(session); });
    AddDevice(&app_, "reset", "reset the bridge (up to three attempts)",
              [](Session& session) { return RunReset(session); });
}

// What reads or writes the flash: update, restore, backup, verify.
void CommandTree::AddFlashCommands() {
    Options& o = options_;
    auto* update = Add(&app_, "update",
                       "write a firmware image: back up, write only what differs, verify; "
                       "several bridges at once with DEVICE... or --all",
                       [this](Session& session) {
                           // The last word is the image; the ones before it are devices.
                           auto& words = options_.positionals;
                           // The positional is required, so there is at least one word and back()
                           // is valid. For "/dev/sdb /dev/sdc firmware.bin" the image is
                           // firmware.bin and the devices are the first two words.
                           options_.image = words.back();
                           // With --all and only an image, the range is empty and devices ends up
                           // empty. assign also drops whatever was there before.
                           options_.devices.assign(words.begin(), words.end() - 1);
                           // A single device is also put into device, the field that the commands
                           // for one bridge read; with several, device is left alone.
                           if (options_.devices.size() == 1) {
                               options_.device = options_.devices.front();
                           }
                           return RunUpdate(session);
                       });
    // One list takes devices and image together, because the number of devices is open; the
    // handler above splits it at the last word once parsing is over.
    update
        ->add_option("DEVICE...IMAGE", o.positionals,
                     "the whole disk of each bridge to update (several are updated at "
                     "once), then the firmware image file")
        ->required();
    update->add_flag("--all", o.all, "update every bridge that 'vtxflash list' finds");
    // Kept in a variable so that --no-backup can exclude it: naming a backup file and asking for
    // none is a usage error.
    auto* backupOption = update->add_option(
        "--backup", o.update.backupPath,
        "save the flash here first (a new file); default: a new file in the state directory");
    update->add_flag("--no-backup", o.update.noBackup, "do not save the flash first")
        ->excludes(backupOption);
    update->add_flag("--no-verify", o.update.noVerify, "do not read back the sectors written");
    // backup and verify set this same field, so the larger size is one setting for all three
    // commands.
    update->add_flag("--large", o.update.large, "images up to 0x1F000 bytes (default 0xF000)");
    update->add_flag(
        "--replace-config", o.update.replaceConfig,
        "write the file's configuration table (bytes 0-127) instead of keeping the bridge's");
    update->add_flag("--exact", o.update.exact,
                     "use the plain writer: erase and write every sector in order; it cannot "
                     "stop between sectors");
    update->add_flag("-y,--yes", o.yes, "do not ask before erasing");
    update->add_flag("--truncate", o.update.truncate,
                     "write the first part of an image larger than the limit");
    update
        ->add_option("--flash-size", o.update.flashSize,
                     "the bridge's flash size in bytes (decimal or 0x hex), for --large, "
                     "instead of what its capabilities answer seems to say")
        ->check(CLI::Range(1U, 0xFFFFFFFFU));
    update->add_flag("--allow-blank", o.update.allowBlank,
                     "write an image of nothing but 0xFF (an erased region), which is refused "
                     "otherwise");
    update->add_flag("--no-record", o.update.noRecord,
                     "update even when the history cannot be written; then no later command "
                     "can warn that an unfinished update left the flash mixed");

    auto* restore = AddDevice(
        &app_, "restore",
        "write a backup back, with the configuration table it holds, and verify it; "
        "without BACKUP, the one from before an unfinished update, else the newest recorded",
        [](Session& session) { return RunRestore(session); });
    // Not required, unlike the image of verify: o.image stays empty when no BACKUP is typed, and
    // that is how the two forms of the command differ.
    restore->add_option("BACKUP", o.image, "backup file made by update or backup");
    restore->add_flag("-y,--yes", o.yes, "do not ask before erasing");
    // The same field as update's --no-record, so both commands treat the history by one setting.
    restore->add_flag("--no-record", o.update.noRecord,
                      "restore even when the history cannot be written");
    restore->add_flag("--from-another-bridge", o.update.fromAnotherBridge,
                      "write a backup whose configuration table is another bridge's, to copy "
                      "that configuration onto this bridge on purpose (--yes never does)");

    auto* backup = AddDevice(&app_, "backup", "save the flash into a new file",
                             [](Session& session) { return RunBackup(session); });
    // Here o.image is the path of the file to create, not of an image to read.
    backup->add_option("FILE", o.image, "new file to create")->required();
    backup->add_flag("--large", o.update.large, "save 0x1F000 bytes (default 0xF000)");

    auto* verify =
        AddDevice(&app_, "verify",
                  "compare the flash with an image: exit 0 when it holds the image, 3 when not",
                  [](Session& session) { return RunVerify(session); });
    verify->add_option("IMAGE", o.image, "firmware image file")->required();
    verify->add_flag("--large", o.update.large, "images up to 0x1F000 bytes");
    // Shared with update, where the same flag has the table written instead of kept; here it only
    // widens what is compared.
    verify->add_flag("--replace-config", o.update.replaceConfig,
                     "compare the configuration table too");
    verify->add_flag("--truncate", o.update.truncate,
                     "compare the first part of an image larger than the limit");
}

// What was recorded: the history and its subcommands, the support bundle, traces.
void CommandTree::AddRecordCommands() {
    Options& o = options_;
    auto* history =
        Add(&app_, "history", "list the updates recorded in the state directory, newest first", {});
    history->add_option("--limit", o.history.limit, "show at most this many records (0: all)")
        ->capture_default_str();
    history->add_option("--bridge", o.history.bridge,
                        "only this bridge: its serial, WWN or first digits of its "
                        "configuration table's CRC-32");
    history->add_option("--node", o.history.node, "only updates given this device path");
    history
        ->add_option("--result", o.history.result,
                     "only this result: success, unchanged, failed-unchanged, failed, "
                     "interrupted, unverified, table-lost, or open (the flash may be mixed)")
        ->check(CLI::IsMember({"success", "unchanged", "failed-unchanged", "failed", "interrupted",
                               "unverified", "table-lost", "open"}));
    AddUtcOption(history, "--since", o.history.since, "only updates started at or after");
    // The parent is history, so it is typed as "history forget". Its --result and --node fill the
    // same fields as the options of the listing.
    auto* forget = Add(history, "forget",
                       "forget unfinished updates, by their ids (see --json) or by a filter: "
                       "they are no longer warned about; for bridges that are gone or were "
                       "put right by hand",
                       [](Session& session) { return RunForget(session); });
    forget->add_option("ID", o.history.recordIds, "the records' ids");
    // "open" is the only word taken, since closed records are left to prune.
    forget->add_option("--result", o.history.result, "only open records (the flash may be mixed)")
        ->check(CLI::IsMember({"open"}));
    AddUtcOption(forget, "--before", o.history.before, "only records started before");
    forget->add_option("--node", o.history.node, "only records of updates given this path");
    forget->add_flag("-y,--yes", o.yes, "do not ask");
    auto* prune = Add(history, "prune",
                      "forget the closed records started before a UTC time, after a "
                      "question; records of unfinished updates, and what their chains go "
                      "back to, stay",
                      [](Session& session) { return RunPrune(session); });
    // Required, so a prune without a cut-off time is turned down by the parser and cannot reach
    // the records.
    AddUtcOption(prune, "--before", o.history.before, "records started before")->required();
    prune->add_flag("-y,--yes", o.yes, "do not ask");
    auto* summary = Add(history, "summary",
                        "a shift's counts: the updates recorded since a UTC time, by result "
                        "and by image",
                        [](Session& session) { return RunSummary(session); });
    AddUtcOption(summary, "--since", o.history.since, "only updates started at or after");
    // The listing, unless a subcommand of it was asked for (whose callback ran first).
    history->callback([this, forget, prune, summary] {
        // Without this test "history forget ID" would have its stored action replaced by the
        // listing, and nothing would be forgotten. A further subcommand of history must be added
        // to the condition and to the captures.
        if (!forget->parsed() && !prune->parsed() && !summary->parsed()) {
            action = [](Session& session) { return RunHistory(session); };
        }
    });

    auto* report = AddDevice(&app_, "report",
                             "write a support bundle to attach to a bug: the tool's and the "
                             "package's version, the device's udev properties and kernel "
                             "messages, its list entry, identify, version and status with "
                             "their traces, and its history and machine record rows",
                             [](Session& session) { return RunReport(session); });
    // The same field as watch's --report, though here it names a new archive and there a CSV file
    // that grows.
    report->add_option("FILE", o.reportPath, "the bundle, a new .tar.gz file")->required();
    report->add_option("--trace-file", o.report.traceFiles,
                       "add a trace you recorded with --trace (repeatable)");
    report->add_option("--log-file", o.report.logFiles,
                       "add a log you wrote with --log (repeatable)");

    auto* trace = Add(&app_, "trace", "read a trace that --trace recorded", {});
    // A bare "trace" has no handler, so it must be refused here; otherwise parsing would succeed
    // with no action to call. register and bist do the same.
    trace->require_subcommand(1);
    auto* show = Add(trace, "show",
                     "decode a trace: each command with its parameters and LBAs, the answer "
                     "and what it means, resends and waits, and a summary",
                     [](Session& session) { return RunTraceShow(session); });
    // o.image again holds a plain path, this time of the recorded trace.
    show->add_option("FILE", o.image, "the trace file")->required();
    show->add_option("--only", o.trace.only,
                     "show only these exchanges: failures (an answer other than 0x00 or "
                     "0x20, none, a failed read, a resend or a wait run out), flash (its "
                     "reads, erases and writes) or commands")
        ->check(CLI::IsMember({"failures", "flash", "commands"}));
}

// The bridge's raw commands: status, register, bist, rebuild, raid-verify, mode-change.
void CommandTree::AddRawCommands() {
    Options& o = options_;
    auto* status = AddDevice(&app_, "status", "show one of the bridge's status answers",
                             [](Session& session) { return RunStatus(session); });
    status->add_option("WHAT", o.raw.what, "topology, capabilities, raid, disks or enclosure")
        ->required()
        ->check(CLI::IsMember({"topology", "capabilities", "raid", "disks", "enclosure"}));

    auto* reg = Add(&app_, "register", "read or write a bridge register", {});
    reg->require_subcommand(1);
    // AddDevice returns the new command, so REG is chained on as the second positional: "register
    // get /dev/sdb 0xFF1" reads DEVICE first, then REG.
    AddDevice(reg, "get", "read one register byte",
              [](Session& session) { return RunRegisterGet(session); })
        ->add_option("REG", o.raw.reg, "register number, 0 to 0xFFFF")
        ->required();
    auto* set = AddDevice(reg, "set", "write one register byte",
                          [](Session& session) { return RunRegisterSet(session); });
    // The words are taken in the order of these calls, DEVICE, REG, VALUE; swapping the calls
    // would swap register and value on the command line.
    set->add_option("REG", o.raw.reg, "register number, 0 to 0xFFFF")->required();
    set->add_option("VALUE", o.raw.value, "byte to write, 0 to 0xFF")->required();

    auto* bist = Add(&app_, "bist", "built-in self test", {});
    bist->require_subcommand(1);
    auto* start = AddDevice(bist, "start", "start the self test",
                            [](Session& session) { return RunBistStart(session); });
    // All three are required, so a self test cannot start with a parameter left at its default.
    start->add_option("P1", o.raw.p1, "first parameter byte")->required();
    start->add_option("P2", o.raw.p2, "second parameter byte")->required();
    start->add_option("P3", o.raw.p3, "third parameter byte")->required();
    AddDevice(bist, "stop", "stop the self test and show its 15 result bytes",
              [](Session& session) { return RunBistStop(session); });

    // rebuild and raid-verify differ only in name, help and the flag given to RunRebuild, so one
    // loop declares both, rebuild first.
    for (bool isVerify : {false, true}) {
        auto* raid =
            AddDevice(&app_, isVerify ? "raid-verify" : "rebuild",
                      isVerify ? "start a RAID verify" : "start a RAID rebuild",
                      [isVerify](Session& session) { return RunRebuild(session, isVerify); });
        // SELECTOR and INDEX use the fields p1 and p2 that bist start fills as well.
        raid->add_option("SELECTOR", o.raw.p1, "0x80 to 0x83")->required();
        raid->add_option("INDEX", o.raw.p2, "0 to 15")->required();
    }
    auto* mode = AddDevice(&app_, "mode-change", "send 128 bytes of mode data",
                           [](Session& session) { return RunModeChange(session); });
    // The file's path goes into o.image; its contents are not looked at while parsing.
    mode->add_option("FILE", o.image, "file of exactly 128 bytes")->required();
}

// A whole-word, case-sensitive match, so "Update" is unknown and goes on to Closest.
bool CommandTree::Known(const std::string& word) const {
    return std::ranges::find(commands_, word) != commands_.end();
}

std::string CommandTree::Closest(const std::string& word) const {
    std::string best;
    // The comparison below is strict, so at most three edits are accepted; "updte" is one edit
    // from "update".
    size_t bestDistance = 4; // further than this is no suggestion
    for (const auto& command : commands_) {
        // Only the first 64 characters are measured, which bounds the work for a huge argument.
        const size_t distance = EditDistance(word.substr(0, 64), command);
        // A beginning of a name counts however much is missing: "reg" is five edits from
        // "register" and is still matched. An empty word begins every name, so it is kept out of
        // this rule.
        if (distance < bestDistance || (command.starts_with(word) && !word.empty())) {
            // Zero cannot be beaten by distance, so after a prefix match only another prefix match
            // replaces it, and the last one added wins: "ver" fits version and then verify, and
            // gives "verify".
            bestDistance = command.starts_with(word) ? 0 : distance;
            best = command;
        }
    }
    // Empty when nothing was near enough; the caller then leaves out the suggestion.
    return best;
}

} // namespace vtx::cli
