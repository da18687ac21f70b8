// What the commands that talk to one bridge share: the device opened (with its lease when the
// command changes the bridge), numbers from the command line, answer bytes shown, and a command
// run and its result said.
#pragma once

#include "cli/session.hpp"

#include "base/error.hpp"
#include "protocol/command.hpp"
#include "update/bridge_match.hpp"
#include "update/lease.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace vtx::cli {

// Whether a command changes the bridge: such a command holds the device's exclusive lease for
// its whole run; a query interleaves with other users exchange by exchange.
enum class Changes : uint8_t { Bridge, Nothing };

// The lease (when the command changes the bridge) and the context, held together for the run.
struct Opened {
    std::optional<DeviceLease> lease;
    ContextPtr context;
    BridgeRecords known; // what is remembered of this bridge
};

// The device of the options opened, warned about when an update of it did not finish.
[[nodiscard]] std::expected<Opened, Error> Open(Session& session, Changes changes);
// A number in decimal or 0x hexadecimal no larger than max; anything else is a usage error
// (Session::FailUsage) that names what was given.
[[nodiscard]] std::expected<uint32_t, Error> Number(const std::string& text, uint32_t max,
                                                    const char* what);
// Answer bytes as the user reads them: a hex dump, or JSON.
void PrintBytes(Session& session, const std::string& what, std::span<const uint8_t> bytes);
// Runs a command that changes the bridge and has no answer bytes, and reports its result.
int Simple(Session& session, const std::string& what,
           const std::function<uint32_t(CommandContext&)>& command);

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

} // namespace vtx::cli
