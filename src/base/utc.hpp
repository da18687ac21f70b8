// UTC times as the tools write them ("2026-12-18T10:00:00Z", or another strftime format), and
// back.
#pragma once

#include "base/error.hpp"

#include <ctime>
#include <expected>
#include <optional>
#include <string>

namespace vtx {

inline constexpr const char* kUtcFormat = "%Y-%m-%dT%H:%M:%SZ";

// The time at, in format; empty when it cannot be written (a time gmtime cannot break down).
[[nodiscard]] std::string UtcText(std::time_t at, const char* format = kUtcFormat);
// Now, in format.
[[nodiscard]] std::string UtcNow(const char* format = kUtcFormat);
// The seconds of text read in format, the whole of it; nullopt for anything else.
[[nodiscard]] std::optional<std::time_t> ParseUtc(const std::string& text,
                                                  const char* format = kUtcFormat);
// A time a user gives: "2026-12-01T08:00:00Z", or a date alone (its first second); a usage error
// that names the text for anything else.
[[nodiscard]] std::expected<std::time_t, Error> UtcTimeOf(const std::string& text);

} // namespace vtx
