// vtxflash's run: the command line parsed, the configuration read, the Session begun and the
// command run; every failure an exit code and a message.
#include "cli/cli_main.hpp"
#include "base/files.hpp"
#include "base/try.hpp"
#include "cli/arguments.hpp"
#include "cli/command_tree.hpp"
#include "cli/commands.hpp"
#include "cli/exit_codes.hpp"
#include "update/json_text.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <csignal>
#include <exception>
#include <functional>
#include <map>

#ifndef VTX_VERSION
// Turns the arguments into an exit code. Main ignores SIGPIPE, builds a Cli and calls Run, which
// first looks for an unknown command, then parses, loads the configuration, begins the Session and
// calls the action that parsing stored. Each stage needs the one before it, and a failure before
// the action runs returns without touching a bridge through it. Exceptions are caught at two
// levels: around the action, where the Session can name the flash being changed, and in Main,
// where there is no Session to ask.
#define VTX_VERSION "0.0.0"
#endif

namespace vtx::cli {
namespace {

class Cli {
  public:
    explicit Cli(Session::DeviceMaker devices) : devices_(std::move(devices)) {
        // Exactly one subcommand must be given, so a successful parse has a command to run.
        app_.require_subcommand(1);
        app_.set_version_flag("--version", std::string("vtxflash ") + VTX_VERSION);
        AddGlobalOptions(&app_);
        tree_.AddAll();
        // After the subcommands, so that only the top level shows the exit codes.
        app_.footer(std::string(kTopExamples) + "\n" + kExitCodeHelp);
        // With an empty filter CLI11 returns the declared subcommands, not the parsed ones. Only
        // direct children of the top level come back, so nested ones such as "history forget" do
        // not get this footer.
        for (CLI::App* command : app_.get_subcommands({})) {
            std::string footer = kGlobalOptionsHelp;
            if (const auto examples = kExamples.find(command->get_name());
                examples != kExamples.end()) {
                footer += std::string("\nExamples:\n") + examples->second;
            }
            command->footer(footer);
        }
    }

    int Run(int argc, char** argv) {
        const std::vector<std::string> args(argv, argv + argc);
        // Looked up in the raw words because a usage error can come before or during the parse,
        // when options_.json may not be set yet.
        const bool json = std::ranges::find(args, std::string("--json")) != args.end();
        // A usage error is one line on standard error, and with --json also one JSON object
        // on standard output, as every other failure.
        const auto usage = [json](const std::string& message) {
            std::fputs(("vtxflash: " + message + "\n").c_str(), stderr);
            if (json) {
                std::fputs((DumpJson(nlohmann::json{{"error", message},
                                                    {"exit_code", static_cast<int>(kExitUsage)}}) +
                            "\n")
                               .c_str(),
                           stdout);
            }
            return kExitUsage;
        };
        // Tested ahead of the parser so that a mistyped command gets a suggestion: "updte" is
        // answered with "update". Without a word, as in "vtxflash --help", the parser decides.
        if (const std::string word = FirstWord(args); !word.empty() && !tree_.Known(word)) {
            std::string message = "unknown command '" + word.substr(0, 40) + "'";
            if (const std::string near = tree_.Closest(word); !near.empty()) {
                message += "; did you mean '" + near + "'?";
            }
            return usage(message + " ('vtxflash --help' lists the commands)");
        }
        try {
            // The subcommand callbacks run inside this call, but they only store the action; no
            // device work starts here.
            app_.parse(argc, argv);
        } catch (const CLI::Success& e) {
            // CLI11 throws Success for --help and --version. It derives from ParseError, so it
            // must be caught first or help would end as a usage error.
            return app_.exit(e);
        } catch (const CLI::ParseError& e) {
            // CLI11 quotes the offending argument; a huge one must not flood the terminal.
            std::string what = e.what();
            if (what.size() > 300) {
                what = what.substr(0, 300) + "...";
            }
            return usage(what + "; run 'vtxflash --help' for more information");
        }
        // The machine's configuration, or the one --config names; a station's section fills what
        // its options left unset.
        auto config = LoadConfig(options_.configPath.empty() ? std::string(kDefaultConfigPath)
                                                             : options_.configPath,
                                 !options_.configPath.empty());
        if (!config) {
            return usage(config.error().message);
        }
        if (!options_.watch.station.empty()) {
            const auto found = config->stations.find(options_.watch.station);
            // A section without an image is treated like a missing one, since there would be
            // nothing to write.
            if (found == config->stations.end() || found->second.image.empty()) {
                return usage(
                    "no [station " + options_.watch.station + "] with an image in " +
                    (config->path.empty() ? std::string(kDefaultConfigPath) : config->path) +
                    "; add one (ports, image, report, attached) or use --update");
            }
            // A reference into config, so it must not be used after config is moved into the
            // Session below.
            const StationConfig& station = found->second;
            // The same field that --update fills, so the watch command finds its image in one
            // place either way.
            options_.image = station.image;
            if (options_.watch.ports.empty()) {
                options_.watch.ports = station.ports;
            }
            if (options_.reportPath.empty()) {
                options_.reportPath = station.report;
            }
            // The section's attached setting ends in the same flag as -y.
            options_.yes = options_.yes || station.updateAttached;
        }
        // The options are complete by now, the station's values included.
        Session session(options_, std::move(*config), StateLocations::FromEnvironment(), devices_);
        if (auto begun = session.Begin(args); !begun) {
            std::fputs(("vtxflash: " + begun.error().message + "\n").c_str(), stderr);
            return kExitUsage;
        }
        try {
            // Caught here rather than in Main because the Session is still alive and
            // FlashWorkDevice can be asked. An empty name makes InternalError report that nothing
            // more was done.
            return tree_.action(session);
        } catch (const std::exception& e) {
            return InternalError(session.FlashWorkDevice(), std::string(": ") + e.what());
        } catch (...) {
            return InternalError(session.FlashWorkDevice(), "");
        }
    }

  private:
    // The parser keeps references to the fields of options_ and writes them while parsing, so
    // options_ must live as long as the parser is used.
    void AddGlobalOptions(CLI::App* command) {
        command->add_flag("--json", options_.json, "print the result as JSON");
        command->add_flag("-v,--verbose", options_.verbose,
                          "show the protocol's console lines on standard error");
        command->add_flag("-q,--quiet", options_.quiet, "show no progress and no notices");
        command->add_option("--trace", options_.tracePath,
                            "record every exchange with the bridge into this new file (see "
                            "'vtxflash trace show')");
        command->add_option("--log", options_.logPath,
                            "append a log of the run to this file (timestamped)");
        command->add_option("--answer-wait", options_.answerWaitMs,
                            "milliseconds to wait for the bridge's answer to one command before "
                            "sending it again (0: only the processor-time limit)");
        command->add_option("--config", options_.configPath,
                            "read this configuration file instead of " +
                                std::string(kDefaultConfigPath));
        command->add_option("--answer-margin", options_.answerMargin,
                            "once the bridge answered a kind of command, how many times its "
                            "longest answer to wait before sending a lost one again (0: the "
                            "whole --answer-wait)");
    }

    CLI::App app_{"vtxflash: read, back up and update the firmware of VTX7740 storage bridges.\n"
                  "Devices are only ever read: commands travel as sector reads.",
                  "vtxflash"};
    Options options_;
    // Declared after app_ and options_ because it is built from references to both, and members
    // are initialised in the order of declaration.
    CommandTree tree_{app_, options_};
    Session::DeviceMaker devices_;
};

} // namespace

int Main(int argc, char** argv, Session::DeviceMaker devices) {
    // A reader of standard output that went away (| head) must never end an update: writes
    // fail with EPIPE instead, and are ignored.
    std::signal(SIGPIPE, SIG_IGN);
    // The constructor is inside the block too, since CLI11 throws when an option or a subcommand
    // is declared twice.
    try {
        Cli cli(std::move(devices));
        return cli.Run(argc, argv);
    } catch (const std::exception& e) {
        return InternalError("", std::string(": ") + e.what());
    } catch (...) {
        return InternalError("", "");
    }
}

} // namespace vtx::cli
