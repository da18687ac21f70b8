// vtxflash: the command-line tool for VTX7740 bridges.
#include "cli/device.hpp"
#include "cli/exit_codes.hpp"
#include "protocol/command.hpp"
#include "protocol/console.hpp"
#include "protocol/status.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <functional>

namespace vtx::cli {
namespace {

struct Options {
    bool json = false;
    bool verbose = false;
    std::string device;
};

void PrintFailure(const Failure& failure) {
    fmt::print(stderr, "vtxflash: {}\n", failure.message);
}

// Console lines of the libraries go to standard error with --verbose, nowhere otherwise, so that
// standard output carries only the command's result.
void RouteConsole(const Options& options) {
    if (options.verbose) {
        SetConsoleSink(
            [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); });
    } else {
        SetConsoleSink([](std::string_view) {});
    }
}

int RunIdentify(const Options& options) {
    auto context = OpenDevice(options.device);
    if (!context) {
        PrintFailure(context.error());
        return context.error().code;
    }
    const uint32_t status = IFCmdIdentify(**context);
    if (options.json) {
        fmt::print(
            "{}\n",
            nlohmann::json{{"device", options.device}, {"bridge", status == 0}, {"status", status}}
                .dump());
    }
    if (status != 0) {
        // Any answer other than success means no bridge took the command; only a failed read is
        // a fault of the device itself.
        auto failure = CommandFailure(**context, options.device, "Identify", status);
        if (status != STATUS_SEND_FAILED && status != STATUS_ACK_READ_FAILED) {
            failure.code = kExitNoBridge;
        }
        PrintFailure(failure);
        return failure.code;
    }
    if (!options.json) {
        fmt::print("{}: VTX7740 bridge answered Identify\n", options.device);
    }
    return kExitSuccess;
}

int RunVersion(const Options& options) {
    auto context = OpenDevice(options.device);
    if (!context) {
        PrintFailure(context.error());
        return context.error().code;
    }
    std::array<uint8_t, 6> version{};
    for (uint16_t i = 0; i < version.size(); ++i) {
        const auto reg = static_cast<uint16_t>(0xFF1 + i);
        const uint32_t status =
            IFCmdGetRegister(**context, kCascadeAll, kCascadeAll, reg, version[i]);
        if (status != 0) {
            const auto failure = CommandFailure(
                **context, options.device, fmt::format("reading register 0x{:X}", reg), status);
            PrintFailure(failure);
            return failure.code;
        }
        if ((*context)->AckStatus != STATUS_BRIDGE_20) {
            // Status 0x00 counts as success but carries no register byte: showing a version
            // made of whatever the buffer held would be a wrong answer.
            PrintFailure({kExitFailedUnchanged,
                          fmt::format("{}: the bridge acknowledged register 0x{:X} without its "
                                      "value (status 0x00); try again",
                                      options.device, reg)});
            return kExitFailedUnchanged;
        }
    }
    const std::string text = fmt::format("{:02x}", fmt::join(version, ""));
    if (options.json) {
        fmt::print("{}\n", nlohmann::json{{"device", options.device}, {"version", text}}.dump());
    } else {
        fmt::print("{}\n", text);
    }
    return kExitSuccess;
}

} // namespace

int Main(int argc, char** argv) {
    CLI::App app{"vtxflash: read, back up and update the firmware of VTX7740 storage bridges"};
    app.footer(kExitCodeHelp);
    app.require_subcommand(1);
    Options options;
    std::function<int()> action;

    auto addDeviceCommand = [&](const char* name, const char* help, std::function<int()> run,
                                bool json) {
        auto* command = app.add_subcommand(name, help);
        command
            ->add_option("DEVICE", options.device,
                         "block device node (/dev/sdX) or disk image file")
            ->required();
        if (json) {
            command->add_flag("--json", options.json, "print the result as JSON");
        }
        command->add_flag("-v,--verbose", options.verbose,
                          "show the protocol's console lines on standard error");
        command->footer(kExitCodeHelp);
        command->callback([&action, run] { action = run; });
        return command;
    };
    addDeviceCommand(
        "identify", "probe DEVICE with Identify: exit 0 when a bridge answers",
        [&] { return RunIdentify(options); }, true);
    addDeviceCommand(
        "version", "print the bridge's firmware version (twelve hex digits)",
        [&] { return RunVersion(options); }, true);

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kExitUsage;
    }
    RouteConsole(options);
    return action();
}

} // namespace vtx::cli

int main(int argc, char** argv) {
    return vtx::cli::Main(argc, argv);
}
