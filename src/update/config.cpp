// Reading the configuration file, and the images it allows.
#include "update/config.hpp"

#include "base/files.hpp"
#include "update/digest.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace vtx {
namespace {

// The largest configuration file read: a list of a few thousand images.
constexpr uint64_t kLargestConfig = 1U << 20U;

// Cuts spaces, tabs and carriage returns from both ends and keeps those inside, so a line ending
// in CR LF parses like one ending in LF. For " a b \r", first is 1 and last is 3, so three
// characters are kept: "a b".
std::string Trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    // Text of blanks alone must leave here: substr throws when its start is npos.
    if (first == std::string_view::npos) {
        return "";
    }
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

// Splits the value at spaces and tabs. The first word that is not a digest fails the whole list,
// so no partial list reaches the policy. An empty value gives an empty list, which sets no limit
// in CheckImageAllowed.
std::expected<std::vector<std::string>, Error> Digests(const std::string& value) {
    std::vector<std::string> digests;
    size_t at = 0;
    while ((at = value.find_first_not_of(" \t", at)) != std::string::npos) {
        // The last word has no blank after it, so find_first_of gives npos and min turns that into
        // the value's end.
        const size_t end = std::min(value.find_first_of(" \t", at), value.size());
        const std::string_view word = std::string_view(value).substr(at, end - at);
        at = end;
        if (word.size() != 64 || !std::ranges::all_of(word, [](char c) {
                // The cast matters where char is signed: isxdigit is undefined for a negative
                // value other than EOF, which a byte above 0x7F would become.
                return std::isxdigit(static_cast<unsigned char>(c)) != 0;
            })) {
            std::string why = "'";
            why.append(word).append("' is not a SHA-256 (64 hexadecimal digits)");
            return std::unexpected(Error{ErrorKind::Usage, 0, std::move(why)});
        }
        // Kept in lowercase because CheckImageAllowed compares text exactly, and Sha256Text prints
        // lowercase digits.
        std::string& digest = digests.emplace_back(word);
        for (char& c : digest) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return digests;
}

// Parses the whole value as a decimal from 0 to most, both included. Callers that need another
// lower bound test it themselves, as keep-days does.
std::expected<uint32_t, Error> Number(const std::string& value, uint32_t most) {
    uint32_t number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    // The three tests catch different input: error is set for "", "-1" or "4294967296" (too large
    // for 32 bits), end stops early at the "m" of "10ms", and the last one applies the caller's
    // limit.
    if (error != std::errc{} || end != value.data() + value.size() || number > most) {
        std::string why = "'";
        why.append(value).append("' is not a whole number from 0 to ").append(std::to_string(most));
        return std::unexpected(Error{ErrorKind::Usage, 0, std::move(why)});
    }
    return number;
}

// The file is refused unless its reader or root owns it and no one else may write it: it says
// which images may be written to a bridge.
std::expected<void, Error> Trusted(const std::string& path) {
    struct stat info {};
    // A failed stat is no refusal here: LoadConfig goes on to read the path, and the result of
    // that read decides.
    if (::stat(path.c_str(), &info) != 0) {
        return {};
    }
    if (!TrustedByCaller(info)) {
        return std::unexpected(
            Error{ErrorKind::Usage, EPERM,
                  "the configuration " + path + " " + OwnerAndMode(info) +
                      ": another user may have written it, so it is not used; make it root's (or "
                      "yours) and writable by its owner alone; nothing was done"});
    }
    return {};
}

} // namespace

// Makes one pass over the lines, with section carrying the current heading from line to line. The
// first error ends the pass and returns no configuration at all, so a caller never sees half of
// the settings.
std::expected<ToolConfig, Error> LoadConfig(const std::string& path, bool mustExist) {
    ToolConfig config;
    struct stat info {};
    // Only ENOENT counts as a missing file; another failure, such as EACCES, goes on to the checks
    // below. The configuration returned here has an empty path, which tells callers that no file
    // was read.
    if (!mustExist && ::stat(path.c_str(), &info) != 0 && errno == ENOENT) {
        return config;
    }
    if (auto trusted = Trusted(path); !trusted) {
        return std::unexpected(trusted.error());
    }
    auto contents = ReadRegularFile(path, kLargestConfig, "configuration");
    if (!contents) {
        // The kind becomes Usage whatever the read reported; its errno and message are kept.
        return std::unexpected(
            Error{ErrorKind::Usage, contents.error().errnum, contents.error().message});
    }
    // A file of exactly 1048576 bytes is still accepted; one byte more is refused.
    if (contents->size > kLargestConfig) {
        return std::unexpected(Error{ErrorKind::Usage, 0,
                                     "the configuration " + path +
                                         " is larger than 1 MiB; "
                                         "nothing was done"});
    }
    config.path = path;
    config.images.source = path;
    const std::string text(contents->bytes.begin(), contents->bytes.end());
    // Every error found while parsing goes through this, so each one names the path and the line.
    const auto bad = [&path](size_t line, const std::string& why) {
        return std::unexpected(
            Error{ErrorKind::Usage, 0,
                  path + ", line " + std::to_string(line) + ": " + why + "; nothing was done"});
    };
    std::map<std::string, size_t> sections; // where each began
    std::set<std::string> keys;             // "section.key" already set
    std::string section;
    size_t number = 0;
    std::istringstream lines(text);
    for (std::string raw; std::getline(lines, raw);) {
        // Counted before anything is skipped, so the numbers in messages match an editor's, blank
        // lines and remarks included.
        ++number;
        const std::string line = Trimmed(raw);
        // A remark must have its own line: in "answer-wait = 500 # ms" the value is "500 # ms",
        // which Number refuses. The test for empty comes first because front needs at least one
        // character.
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            continue;
        }
        if (line.front() == '[') {
            // A lone "[" fails here, so the line has at least two characters below and size - 2
            // cannot wrap. "[]" passes and is then refused as an unknown section.
            if (line.back() != ']') {
                return bad(number, "a section begins with '[' and ends with ']'");
            }
            section = Trimmed(std::string_view(line).substr(1, line.size() - 2));
            if (section.starts_with("station ")) {
                const std::string name = Trimmed(std::string_view(section).substr(8));
                if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                           "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                           "0123456789_-.") != std::string::npos) {
                    return bad(number, "a station's name is letters, digits, '_', '-' and '.'");
                }
                // Rebuilt with a single space, so "[station   A]" and "[station A]" are the same
                // section to the duplicate check, and substr(8) below gives exactly the name.
                section = "station " + name;
                // The lookup alone creates the entry, so a station with no keys under it still
                // exists, with its defaults.
                config.stations[name];
            } else if (section != "update" && section != "history") {
                return bad(number, "unknown section [" + section +
                                       "] (known: [update], [history], [station NAME])");
            }
            // A repeated section is refused, not merged.
            if (const auto before = sections.find(section); before != sections.end()) {
                return bad(number, "section [" + section + "] again (it began at line " +
                                       std::to_string(before->second) + ")");
            }
            sections.emplace(section, number);
            continue;
        }
        // Only the first '=' splits the line, so a value may contain more: "image = /a=b.bin"
        // gives "/a=b.bin".
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            return bad(number, "not a section and not key = value");
        }
        const std::string key = Trimmed(std::string_view(line).substr(0, equals));
        const std::string value = Trimmed(std::string_view(line).substr(equals + 1));
        if (section.empty()) {
            return bad(number, "'" + key + "' before any section");
        }
        // The section is part of the entry, so "station A.image" and "station B.image" can both be
        // set. A second setting is an error even when its value is the same.
        if (!keys.insert(section + "." + key).second) {
            return bad(number, "'" + key + "' set twice in [" + section + "]");
        }
        if (section.starts_with("station ")) {
            StationConfig& station = config.stations[section.substr(8)];
            if (key == "ports") {
                // Words are split as in Digests, so a port pattern cannot contain a blank. An
                // empty value leaves the list empty, which stands for every port.
                station.ports.clear();
                size_t at = 0;
                while ((at = value.find_first_not_of(" \t", at)) != std::string::npos) {
                    const size_t end = std::min(value.find_first_of(" \t", at), value.size());
                    station.ports.emplace_back(value.substr(at, end - at));
                    at = end;
                }
            } else if (key == "image" || key == "report") {
                // Leaving the key out is how a file is left unset; naming the key without a value
                // is an error.
                if (value.empty()) {
                    return bad(number, key + ": a file is needed");
                }
                (key == "image" ? station.image : station.report) = value;
            } else if (key == "attached") {
                if (value != "update" && value != "skip") {
                    return bad(number, "attached: 'update' or 'skip', not '" + value + "'");
                }
                station.updateAttached = value == "update";
            } else {
                return bad(number, "unknown key '" + key + "' in [" + section +
                                       "] (known: ports, image, report, attached)");
            }
            continue;
        }
        if (section == "history") {
            if (key != "keep-days") {
                return bad(number, "unknown key '" + key + "' in [history] (known: keep-days)");
            }
            auto days = Number(value, 36500);
            // Number accepts 0, so it is refused here. The failed result must be tested first,
            // since an expected that holds an error has no value to read.
            if (!days || *days == 0) {
                return bad(number,
                           "keep-days: a number of days from 1 to 36500, not '" + value + "'");
            }
            config.keepDays = *days;
            continue;
        }
        // Only [update] gets this far: other headings were refused when they were read, and the
        // station and history branches end in continue.
        if (key == "allowed-images" || key == "blocked-images") {
            auto digests = Digests(value);
            if (!digests) {
                return bad(number, key + ": " + digests.error().message);
            }
            (key == "allowed-images" ? config.images.allowed : config.images.blocked) =
                std::move(*digests);
        } else if (key == "answer-wait") {
            // The upper limit is ten minutes in milliseconds. 0 is accepted, and differs from a
            // key left out, which leaves the optional empty.
            auto ms = Number(value, 600000);
            if (!ms) {
                return bad(number, key + ": " + ms.error().message + " (milliseconds)");
            }
            config.answerWaitMs = *ms;
        } else if (key == "answer-margin") {
            auto margin = Number(value, 100);
            if (!margin) {
                return bad(number, key + ": " + margin.error().message);
            }
            config.answerMargin = *margin;
        } else {
            return bad(number, "unknown key '" + key + "' in [" + section +
                                   "] (known: allowed-images, blocked-images, answer-wait, "
                                   "answer-margin)");
        }
    }
    return config;
}

// Judges the bytes the caller holds; path serves only the messages and is not read again.
std::expected<void, Error> CheckImageAllowed(const ImagePolicy& policy, const std::string& path,
                                             std::span<const uint8_t> bytes) {
    // With both lists empty there is nothing to compare, so the image is not hashed.
    if (policy.allowed.empty() && policy.blocked.empty()) {
        return {};
    }
    const std::string digest = Sha256Text(bytes);
    const auto listed = [&digest](const std::vector<std::string>& list) {
        return std::ranges::find(list, digest) != list.end();
    };
    // The blocked list is asked first, so a digest that stands in both lists is refused.
    if (listed(policy.blocked)) {
        return std::unexpected(Error{ErrorKind::Usage, 0,
                                     "the image " + path + " (SHA-256 " + digest +
                                         ") is blocked on this machine (blocked-images in " +
                                         policy.source + "); nothing was changed"});
    }
    if (!policy.allowed.empty() && !listed(policy.allowed)) {
        return std::unexpected(Error{ErrorKind::Usage, 0,
                                     "the image " + path + " (SHA-256 " + digest +
                                         ") is not one this machine may write (allowed-images "
                                         "in " +
                                         policy.source + "); nothing was changed"});
    }
    return {};
}

} // namespace vtx
