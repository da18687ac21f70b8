// What every vtxflash subcommand shares: its options, where the console lines go, how failures
// are printed.
#pragma once

#include "cli/device.hpp"

#include <cstdio>
#include <memory>
#include <string>

namespace vtx::cli {

struct Options {
    bool json = false;
    bool verbose = false;
    std::string logPath;
    std::string device;
    // update, verify, backup
    std::string image;
    std::string backupPath;
    bool noBackup = false;
    bool noVerify = false;
    bool large = false;
    bool replaceConfig = false;
    bool exact = false;
    bool yes = false;
    bool truncate = false;
    // status, register, bist, rebuild, raid-verify, mode-change
    std::string what;
    std::string reg;
    std::string value;
    std::string p1;
    std::string p2;
    std::string p3;
};

// Routes the libraries' console lines: to the log file when --log is given, to standard error
// with --verbose, nowhere otherwise. Keeps the last failure line ("!!!") for error messages.
class Session {
  public:
    explicit Session(const Options& options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    [[nodiscard]] bool LogOpen() const { return logOk_; }
    [[nodiscard]] std::string LastFailureLine() const;
    [[nodiscard]] bool ConsoleSaw(const std::string& text) const;

  private:
    struct State;
    std::shared_ptr<State> state_;
    bool logOk_ = true;
};

void PrintFailure(const Failure& failure);
void PrintWarning(const std::string& text);

} // namespace vtx::cli
