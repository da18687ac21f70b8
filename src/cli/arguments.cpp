// The command line's shared texts and checks.
#include "cli/arguments.hpp"

#include "cli/exit_codes.hpp"

#include <algorithm>
#include <cstdio>

namespace vtx::cli {

// Helps the command line understand what was typed and say what went wrong. FirstWord finds the
// subcommand before the real parser runs, and EditDistance measures how far an unknown one is from
// a known name. The UTC check runs inside the parser and looks at the form of the text.
// InternalError is the last stop for an exception, where the device name alone decides the message
// and the exit code.
size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        // The single row is overwritten in place, so the value up and to the left is saved before
        // it is lost.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            // The cheapest of deleting, inserting and substituting; from "lst" to "list" the
            // result is 1, one insertion.
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string FirstWord(const std::vector<std::string>& args) {
    // Index 0 is the program's own name.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // These options take the next word as their value, so "--log run.txt list" gives "list". A
        // new global option with a value belongs here too. "--log=run.txt" is one word and skips
        // nothing further.
        if (arg == "--log" || arg == "--answer-wait" || arg == "--answer-margin" ||
            arg == "--trace" || arg == "--config") {
            ++i; // its value
            continue;
        }
        if (!arg.starts_with("-")) {
            return arg;
        }
    }
    return "";
}

int InternalError(const std::string& device, const std::string& what) {
    if (!device.empty()) {
        std::fputs(("vtxflash: internal error" + what + "; the flash of " + device +
                    " may have been changed: check it with 'vtxflash verify DEVICE IMAGE' and "
                    "see 'vtxflash history'\n")
                       .c_str(),
                   stderr);
        return kExitFailedChanged;
    }
    std::fputs(("vtxflash: internal error" + what + "; nothing more was done\n").c_str(), stderr);
    return kExitFailedUnchanged;
}

CLI::Validator UtcTime() {
    return CLI::Validator(
        [](const std::string& value) -> std::string {
            // The length is tested first, so the iterators never pass the end of a short value.
            const auto digits = [&](size_t from, size_t count) {
                return value.size() >= from + count &&
                       std::all_of(value.begin() + static_cast<std::ptrdiff_t>(from),
                                   value.begin() + static_cast<std::ptrdiff_t>(from + count),
                                   [](char c) { return c >= '0' && c <= '9'; });
            };
            const bool date = digits(0, 4) && value.size() >= 10 && value[4] == '-' &&
                              digits(5, 2) && value[7] == '-' && digits(8, 2);
            const bool time = value.size() == 20 && value[10] == 'T' && digits(11, 2) &&
                              value[13] == ':' && digits(14, 2) && value[16] == ':' &&
                              digits(17, 2) && value[19] == 'Z';
            // A date is exactly 10 characters and a time exactly 20; CLI11 takes an empty string
            // as valid.
            if (date && (value.size() == 10 || time)) {
                return "";
            }
            return "'" + value +
                   "' is not a UTC date or time: give 2026-12-01 or "
                   "2026-12-01T08:00:00Z";
        },
        "DATE", "UTC date or time");
}

CLI::Option* AddUtcOption(CLI::App* command, const std::string& name, std::string& into,
                          const std::string& help) {
    return command
        ->add_option(name, into, help + " this UTC time (2026-12-01 or 2026-12-01T08:00:00Z)")
        ->check(UtcTime());
}

} // namespace vtx::cli
