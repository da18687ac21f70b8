// Runs vtx-emulator for a test: starts it on a fresh mount directory, waits until it serves, and
// on destruction stops it and removes every trace (mount, loop device, directory), also when the
// server died.
#pragma once

#include "loop_numbers.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vtx::test {

struct ProcessResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs a program with arguments (no shell), feeding `input` to its standard input.
ProcessResult RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
                         const std::vector<std::string>& environment = {});

// Removes a user a test made, with every process of theirs, waiting for those to end.
void RemoveTestUser(const std::string& user);

// The users an earlier test made and could not remove (it was killed at a time limit): named by
// one of the prefixes and the pid of the test process that made them, which is gone. Those of a
// run going on beside this one are left alone.
[[nodiscard]] std::vector<std::string> LeftTestUsers(const std::vector<std::string>& prefixes);

// A program running beside the test, for signals in the middle of its work.
class SpawnedProgram {
  public:
    // `input` is written to the program's standard input, which is then closed.
    SpawnedProgram(const std::vector<std::string>& argv,
                   const std::vector<std::string>& environment = {}, const std::string& input = "");
    ~SpawnedProgram();
    SpawnedProgram(const SpawnedProgram&) = delete;
    SpawnedProgram& operator=(const SpawnedProgram&) = delete;

    // Reads standard output and standard error until one of them holds text (after the text
    // `after`, when given; in standard output, only from its byte `from` on); false after
    // `seconds` or at their end.
    bool WaitForOutput(const std::string& text, double seconds, const std::string& after = "",
                       size_t from = 0);
    // How much standard output was read so far: a mark for WaitForOutput's `from`.
    [[nodiscard]] size_t OutputRead() const { return out_.size(); }
    // The standard output read so far.
    [[nodiscard]] const std::string& OutputSoFar() const { return out_; }
    void Signal(int signal);
    // The signal to the program's process group: the program and what it started there.
    void SignalGroup(int signal);
    ProcessResult Wait();

  private:
    int pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
};

class EmulatorProcess {
  public:
    struct Options {
        bool loop = false;
        std::string flashPath;
        std::string faults; // fault description text, written to a file for the server
        std::string version = "010000000001";
        uint32_t delay = 0;
        uint32_t flashSize = 0; // bytes; 0 leaves the server's default
        uint32_t latency = 0;   // microseconds per read of the disk
        // >= 0: attached at /dev/loopN, a number the test holds (LoopNumbers); with `loop` and
        // none, the bridge holds a number of its own for as long as it lives.
        int loopNumber = -1;
        std::string replay;       // a trace to serve back strictly instead of the bridge
        std::string capabilities; // the capabilities answer's layout ("kib18", "other")
    };

    explicit EmulatorProcess(const Options& options);
    ~EmulatorProcess();
    EmulatorProcess(const EmulatorProcess&) = delete;
    EmulatorProcess& operator=(const EmulatorProcess&) = delete;

    [[nodiscard]] bool Ready() const { return ready_; }
    [[nodiscard]] const std::string& Disk() const { return disk_; }
    [[nodiscard]] const std::string& Loop() const { return loop_; }
    [[nodiscard]] const std::filesystem::path& Dir() const { return dir_; }
    [[nodiscard]] nlohmann::json Status() const;

    // Stops with SIGTERM and gives the server's standard output and exit code.
    ProcessResult Stop();
    // Waits up to 15 s for the server to end by itself; exit code -1 (and killed) when it did not.
    ProcessResult WaitForExit();
    // Kills with SIGKILL, as a crash would.
    void Kill();

  private:
    ProcessResult StopWith(int signal);
    void Cleanup();

    std::unique_ptr<LoopNumbers> ownLoop_;
    std::filesystem::path dir_;
    std::filesystem::path mount_;
    std::string disk_;
    std::string loop_;
    int pid_ = -1;
    int outFd_ = -1;
    bool ready_ = false;
    std::string startOutput_;
};

std::filesystem::path MakeTempDir(const std::string& prefix);

} // namespace vtx::test
