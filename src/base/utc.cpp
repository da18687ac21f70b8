// UTC times, written and read.
#include "base/utc.hpp"

namespace vtx {

std::string UtcText(std::time_t at, const char* format) {
    std::tm utc{};
    if (::gmtime_r(&at, &utc) == nullptr) {
        return {};
    }
    char text[64];
    return std::strftime(text, sizeof text, format, &utc) == 0 ? std::string() : text;
}

std::string UtcNow(const char* format) {
    return UtcText(std::time(nullptr), format);
}

std::optional<std::time_t> ParseUtc(const std::string& text, const char* format) {
    std::tm utc{};
    const char* end = ::strptime(text.c_str(), format, &utc);
    if (end == nullptr || *end != '\0') {
        return std::nullopt;
    }
    return ::timegm(&utc);
}

std::expected<std::time_t, Error> UtcTimeOf(const std::string& text) {
    auto seconds = ParseUtc(text, kUtcFormat);
    if (!seconds) {
        seconds = ParseUtc(text, "%Y-%m-%d");
    }
    if (!seconds) {
        return std::unexpected(
            Error{ErrorKind::Usage, 0,
                  "'" + text + "' is not a UTC time (2026-12-01 or 2026-12-01T08:00:00Z)"});
    }
    return *seconds;
}

} // namespace vtx
