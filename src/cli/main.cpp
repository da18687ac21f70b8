// vtxflash: the command-line tool for VTX7740 bridges.
#include "cli/commands.hpp"
#include "cli/exit_codes.hpp"

#include <CLI/CLI.hpp>
#include <functional>

namespace vtx::cli {
namespace {

constexpr const char* kDeviceHelp =
    "block device node of a disk behind the bridge (/dev/sdX), or a disk image file";

} // namespace

int Main(int argc, char** argv) {
    CLI::App app{"vtxflash: read, back up and update the firmware of VTX7740 storage bridges.\n"
                 "Devices are only ever read: commands travel as sector reads."};
    app.footer(kExitCodeHelp);
    app.require_subcommand(1);
    Options options;
    std::function<int()> action;

    auto add = [&](const char* name, const char* help, std::function<int()> run,
                   bool device = true) {
        auto* command = app.add_subcommand(name, help);
        if (device) {
            command->add_option("DEVICE", options.device, kDeviceHelp)->required();
        }
        command->add_flag("--json", options.json, "print the result as JSON");
        command->add_flag("-v,--verbose", options.verbose,
                          "show the protocol's console lines on standard error");
        command->add_option("--log", options.logPath, "append the console lines to this file");
        command->footer(kExitCodeHelp);
        command->callback([&action, run] { action = run; });
        return command;
    };

    add(
        "list", "probe every whole disk of the machine for a bridge, in parallel",
        [&] { return RunList(options); }, false);
    add("identify", "probe DEVICE with Identify: exit 0 when a bridge answers",
        [&] { return RunIdentify(options); });
    add("version", "print the bridge's firmware version (twelve hex digits)",
        [&] { return RunVersion(options); });
    add("reset", "reset the bridge (up to three attempts)", [&] { return RunReset(options); });

    auto* update = add("update", "write a firmware image: back up, write only what differs, verify",
                       [&] { return RunUpdate(options); });
    update->add_option("IMAGE", options.image, "firmware image file")->required();
    auto* backupOption = update->add_option(
        "--backup", options.backupPath,
        "save the flash here first (a new file); default: a new file in the state directory");
    update->add_flag("--no-backup", options.noBackup, "do not save the flash first")
        ->excludes(backupOption);
    update->add_flag("--no-verify", options.noVerify, "do not read back the sectors written");
    update->add_flag("--large", options.large, "images up to 0x1F000 bytes (default 0xF000)");
    update->add_flag(
        "--replace-config", options.replaceConfig,
        "write the file's configuration table (bytes 0-127) instead of keeping the bridge's");
    update->add_flag("--exact", options.exact,
                     "use the plain writer: erase and write every sector in order");
    update->add_flag("-y,--yes", options.yes, "do not ask before erasing");
    update->add_flag("--truncate", options.truncate,
                     "write the first part of an image larger than the limit");

    auto* backup =
        add("backup", "save the flash into a new file", [&] { return RunBackup(options); });
    backup->add_option("FILE", options.image, "new file to create")->required();
    backup->add_flag("--large", options.large, "save 0x1F000 bytes (default 0xF000)");

    auto* verify =
        add("verify", "compare the flash with an image: exit 0 when it holds the image, 3 when not",
            [&] { return RunVerify(options); });
    verify->add_option("IMAGE", options.image, "firmware image file")->required();
    verify->add_flag("--large", options.large, "images up to 0x1F000 bytes");
    verify->add_flag("--replace-config", options.replaceConfig,
                     "compare the configuration table too");
    verify->add_flag("--truncate", options.truncate,
                     "compare the first part of an image larger than the limit");

    add(
        "history", "list the updates recorded in the state directory",
        [&] { return RunHistory(options); }, false);

    auto* status = add("status", "show one of the bridge's status answers",
                       [&] { return RunStatus(options); });
    status->add_option("WHAT", options.what, "topology, capabilities, raid, disks or enclosure")
        ->required()
        ->check(CLI::IsMember({"topology", "capabilities", "raid", "disks", "enclosure"}));

    auto* reg = app.add_subcommand("register", "read or write a bridge register");
    reg->require_subcommand(1);
    auto addRegister = [&](const char* name, const char* help, std::function<int()> run) {
        auto* command = reg->add_subcommand(name, help);
        command->add_option("DEVICE", options.device, kDeviceHelp)->required();
        command->add_option("REG", options.reg, "register number, 0 to 0xFFFF")->required();
        command->add_flag("--json", options.json, "print the result as JSON");
        command->add_flag("-v,--verbose", options.verbose,
                          "show the protocol's console lines on standard error");
        command->add_option("--log", options.logPath, "append the console lines to this file");
        command->callback([&action, run] { action = run; });
        return command;
    };
    addRegister("get", "read one register byte", [&] { return RunRegisterGet(options); });
    addRegister("set", "write one register byte", [&] { return RunRegisterSet(options); })
        ->add_option("VALUE", options.value, "byte to write, 0 to 0xFF")
        ->required();

    auto* bist = app.add_subcommand("bist", "built-in self test");
    bist->require_subcommand(1);
    auto* bistStart = bist->add_subcommand("start", "start the self test");
    bistStart->add_option("DEVICE", options.device, kDeviceHelp)->required();
    bistStart->add_option("P1", options.p1, "first parameter byte")->required();
    bistStart->add_option("P2", options.p2, "second parameter byte")->required();
    bistStart->add_option("P3", options.p3, "third parameter byte")->required();
    bistStart->add_flag("--json", options.json, "print the result as JSON");
    bistStart->callback([&] { action = [&] { return RunBistStart(options); }; });
    auto* bistStop =
        bist->add_subcommand("stop", "stop the self test and show its 15 result bytes");
    bistStop->add_option("DEVICE", options.device, kDeviceHelp)->required();
    bistStop->add_flag("--json", options.json, "print the result as JSON");
    bistStop->callback([&] { action = [&] { return RunBistStop(options); }; });

    for (bool isVerify : {false, true}) {
        auto* raid = add(isVerify ? "raid-verify" : "rebuild",
                         isVerify ? "start a RAID verify" : "start a RAID rebuild",
                         [&, isVerify] { return RunRebuild(options, isVerify); });
        raid->add_option("SELECTOR", options.p1, "0x80 to 0x83")->required();
        raid->add_option("INDEX", options.p2, "0 to 15")->required();
    }
    auto* mode =
        add("mode-change", "send 128 bytes of mode data", [&] { return RunModeChange(options); });
    mode->add_option("FILE", options.image, "file of exactly 128 bytes")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kExitUsage;
    }
    return action();
}

} // namespace vtx::cli

int main(int argc, char** argv) {
    return vtx::cli::Main(argc, argv);
}
