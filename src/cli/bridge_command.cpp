// The commands' shared steps: open, numbers, answer bytes, a simple command's result.
#include "cli/bridge_command.hpp"
#include "cli/device.hpp"

#include "base/try.hpp"
#include "update/json_text.hpp"

#include <charconv>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

namespace vtx::cli {

// Carries a command on one bridge from the opened device to the printed result. Open gets the
// context first, because the lease needs it, and takes an exclusive lease only for a command that
// changes the bridge. Simple builds on Open for commands without answer bytes, while PrintBytes
// shows the bytes of those that have some. Number turns argument text into a bounded value or a
// usage error.
std::expected<Opened, Error> Open(Session& session, Changes changes) {
    const Options& options = session.Opts();
    Opened opened;
    opened.context = VTX_TRY(session.Access().Open(options.device));
    if (changes == Changes::Bridge) {
        // The lease is taken on the descriptor every read then goes through.
        opened.lease.emplace(VTX_TRY(
            LeaseOn(session.Access(), *opened.context, options.device, LeaseMode::Exclusive)));
    }
    opened.known = WarnIfUnfinished(session, *opened.context, options.device);
    return opened;
}

// A number in decimal or 0x hexadecimal no larger than max.
std::expected<uint32_t, Error> Number(const std::string& text, uint32_t max, const char* what) {
    std::string_view digits = text;
    int base = 10;
    // The prefix is removed by hand because from_chars does not accept it; "0x" alone leaves no
    // digits and is refused below.
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
        digits.remove_prefix(2);
        base = 16;
    }
    uint32_t value = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // from_chars stops at the first character it cannot use, so the end must be reached: "12ab" is
    // refused. A value beyond 32 bits sets error, and one that fits is still held to max.
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() ||
        value > max) {
        // A long argument is cut to 40 characters so that the message stays readable.
        std::string shown = text.substr(0, 40);
        if (text.size() > 40) {
            shown.append("..."); // appended, not added: GCC 12 warns of a false overflow
        }
        return std::unexpected(Error{
            .kind = ErrorKind::Usage,
            .message =
                fmt::format("{} must be a number from 0 to 0x{:X} (decimal or 0x hex), got '{}'",
                            what, max, shown)});
    }
    return value;
}

void PrintBytes(Session& session, const std::string& what, std::span<const uint8_t> bytes) {
    const Options& options = session.Opts();
    if (options.json) {
        session.Result(
            DumpJson(nlohmann::json{{"device", options.device},
                                    {"what", what},
                                    {"bytes", std::vector<uint8_t>(bytes.begin(), bytes.end())}}) +
            "\n");
        return;
    }
    for (size_t line = 0; line < bytes.size(); line += 16) {
        // The last row may be shorter than 16 bytes.
        const auto row = bytes.subspan(line, std::min<size_t>(16, bytes.size() - line));
        std::string text;
        for (uint8_t b : row) {
            text += std::isprint(b) != 0 ? static_cast<char>(b) : '.';
        }
        // The width 47 is 16 pairs of digits and 15 spaces, so the text column of a short last row
        // still lines up.
        session.Result(fmt::format("{:04x}: {:<47}  |{}|\n", line,
                                   fmt::format("{:02x}", fmt::join(row, " ")), text));
    }
}

// Runs a command that changes the bridge and has no answer bytes, and reports its result.
int Simple(Session& session, const std::string& what,
           const std::function<uint32_t(CommandContext&)>& command) {
    const Options& options = session.Opts();
    // The lease lives in opened, so it is held until this function returns, past the command and
    // its report.
    auto opened = Open(session, Changes::Bridge);
    if (!opened) {
        return session.Fail(opened.error());
    }
    const uint32_t status = command(*opened->context);
    if (status != 0) {
        // The context is passed along with the status to build the error, so it must still be open
        // here.
        return session.Fail(CommandError(*opened->context, options.device, what, status));
    }
    if (options.json) {
        session.Result(DumpJson(nlohmann::json{{"device", options.device},
                                               {"command", what},
                                               {"status", status},
                                               {"status_name", "success"}}) +
                       "\n");
    } else {
        session.Result(fmt::format("{}: {} done\n", options.device, what));
    }
    return session.Finish(kExitSuccess);
}

} // namespace vtx::cli
