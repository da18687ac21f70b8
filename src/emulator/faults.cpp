// Parser of the line-based fault description.
#include "emulator/faults.hpp"

#include <charconv>
#include <sstream>

namespace vtx::emu {
namespace {

// Turns the text of a fault description into a list of Fault values. ParseFaults takes the text
// line by line: ParseKind reads the first word, and ParseNumber reads the value of each key=value
// pair after it. The first line that cannot be read ends the parse with a usage error, and no
// faults are returned.
std::optional<uint32_t> ParseNumber(const std::string& text) {
    uint32_t value = 0;
    int base = 10;
    std::string_view digits = text;
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
        digits.remove_prefix(2);
        base = 16;
    }
    const auto* end = digits.data() + digits.size();
    const auto [ptr, error] = std::from_chars(digits.data(), end, value, base);
    // The whole text must be one number that fits 32 bits: "0x2280" gives 8832, while "12k", "-1",
    // a bare "0x" and "0x100000000" are refused.
    if (error != std::errc{} || ptr != end || digits.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<FaultKind> ParseKind(const std::string& word) {
    if (word == "status")
        return FaultKind::Status;
    if (word == "noanswer")
        return FaultKind::NoAnswer;
    if (word == "readerror")
        return FaultKind::ReadError;
    if (word == "shortread")
        return FaultKind::ShortRead;
    if (word == "stray")
        return FaultKind::Stray;
    if (word == "stale")
        return FaultKind::Stale;
    if (word == "powercut")
        return FaultKind::PowerCut;
    return std::nullopt;
}

Error FaultError(std::string text) {
    return Error{.kind = ErrorKind::Usage, .errnum = 0, .message = std::move(text)};
}

} // namespace

std::expected<std::vector<Fault>, Error> ParseFaults(const std::string& text) {
    std::vector<Fault> faults;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        // Blank and comment lines count too, so the number in an error matches the line in the
        // text.
        ++number;
        if (const auto hash = line.find('#'); hash != std::string::npos) {
            line.erase(hash);
        }
        std::istringstream words(line);
        std::string word;
        // Nothing is left after the comment is cut off, so the line adds no fault.
        if (!(words >> word)) {
            continue;
        }
        const auto kind = ParseKind(word);
        if (!kind) {
            return std::unexpected(
                FaultError("line " + std::to_string(number) + ": unknown fault '" + word + "'"));
        }
        // Keys that the line does not give keep the defaults of Fault, such as count 1 and status
        // 0x10.
        Fault fault;
        fault.kind = *kind;
        while (words >> word) {
            const auto equals = word.find('=');
            // A word without '=' has no value and ends in the same error as a value that is not a
            // number.
            const auto parsed =
                equals == std::string::npos ? std::nullopt : ParseNumber(word.substr(equals + 1));
            const std::string key = word.substr(0, equals);
            if (!parsed) {
                return std::unexpected(FaultError("line " + std::to_string(number) +
                                                  ": expected key=number, got '" + word + "'"));
            }
            const uint32_t value = parsed.value_or(0); // given: checked above
            // The range is part of the condition, so opcode=0x100 falls through to the last branch
            // and its out-of-range message. Keys are not matched against the kind, and a repeated
            // key takes its last value.
            if (key == "opcode" && value <= 0xFF) {
                fault.opcode = static_cast<uint8_t>(value);
            } else if (key == "status" && value <= 0xFF) {
                fault.status = static_cast<uint8_t>(value);
            } else if (key == "address") {
                fault.address = value;
            } else if (key == "lba") {
                fault.lba = value;
            } else if (key == "at") {
                fault.at = value;
            } else if (key == "count") {
                fault.count = value;
            } else if (key == "after") {
                fault.after = value;
            } else {
                return std::unexpected(FaultError("line " + std::to_string(number) +
                                                  ": unknown or out-of-range key '" + word + "'"));
            }
        }
        faults.push_back(fault);
    }
    return faults;
}

} // namespace vtx::emu
