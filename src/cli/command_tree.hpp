// The subcommands of vtxflash: each with its options, bound to the Options the run reads, and
// the function that runs it once parsed.
#pragma once

#include "cli/session.hpp"

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

namespace vtx::cli {

class CommandTree {
  public:
    CommandTree(CLI::App& app, Options& options);

    // Adds every subcommand to the application.
    void AddAll();
    // What the parsed subcommand runs; empty until one was parsed.
    std::function<int(Session&)> action;

    // Whether a word is one of the subcommands' names, and the nearest one to a word that is not.
    [[nodiscard]] bool Known(const std::string& word) const;
    [[nodiscard]] std::string Closest(const std::string& word) const;

  private:
    // Global options may also follow the subcommand's own arguments.
    CLI::App* Add(CLI::App* parent, const char* name, const char* help,
                  std::function<int(Session&)> run);
    CLI::App* AddDevice(CLI::App* parent, const char* name, const char* help,
                        std::function<int(Session&)> run);
    void AddDiscoveryCommands();
    void AddBridgeCommands();
    void AddFlashCommands();
    void AddRecordCommands();
    void AddRawCommands();

    CLI::App& app_;
    Options& options_;
    std::vector<std::string> commands_;
};

} // namespace vtx::cli
