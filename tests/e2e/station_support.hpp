// What the station tests share: the station's events, its ready line, and a station held to the
// loop nodes a test holds.
#pragma once

#include "emulator_process.hpp"
#include "workspace.hpp"

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace vtx::station_test {

using test::EmulatorProcess;
using test::Workspace;

// The "update-ended" events of one device, from the station's JSON lines.
inline std::vector<nlohmann::json> Ended(const std::string& out, const std::string& device) {
    std::vector<nlohmann::json> events;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "update-ended" &&
            event.value("device", "") == device) {
            events.push_back(event);
        }
    }
    return events;
}

// The disks attached when a station starts are dealt with first; a bridge that arrived before
// the station says it is ready would be "attached before the station started" and skipped. A
// test's bridge comes after.
inline constexpr const char* kReady = "Station: ready";
inline void AfterTheStartingDisks(test::SpawnedProgram& station) {
    ASSERT_TRUE(station.WaitForOutput(kReady, 60)) << station.OutputSoFar();
}

// A station's command line held to the loop nodes the test holds: other tests' bridges, attached
// beside it, are outside its ports and never probed.
inline std::vector<std::string> WatchAt(const test::LoopNumbers& ports,
                                        std::vector<std::string> args) {
    std::vector<std::string> argv{VTX_FLASH_BIN, "watch"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.emplace_back("--ports");
    for (size_t i = 0; i < ports.Size(); ++i) {
        argv.push_back(ports.Node(i));
    }
    return argv;
}

// The same ports as words of a shell's command line.
inline std::string PortsWords(const test::LoopNumbers& ports) {
    std::string words = " --ports";
    for (size_t i = 0; i < ports.Size(); ++i) {
        words += " '" + ports.Node(i) + "'";
    }
    return words;
}

} // namespace vtx::station_test
