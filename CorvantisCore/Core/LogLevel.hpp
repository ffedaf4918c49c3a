// Levels of log lines. A logger writes a line when the line's raw value is at most that of its
// maxLevel; the comparison is on raw values, so a warning logger also drops error lines.
#pragma once

#include <optional>
#include <stdexcept>

#include "platform/foundation/PropertyList.hpp"

namespace corvantis {

enum class LogLevel : int { info = 0, warning = 1, error = 2, debug = 3 };

constexpr int rawValue(LogLevel level) { return static_cast<int>(level); }

constexpr std::optional<LogLevel> logLevelFromRawValue(long long raw) {
  if (raw < 0 || raw > 3) return std::nullopt;
  return static_cast<LogLevel>(raw);
}

constexpr bool logLevelPasses(LogLevel line, LogLevel maxLevel) {
  return rawValue(line) <= rawValue(maxLevel);
}

// A stored level that is not an integer naming a level.
class LogLevelDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Stored as the bare integer raw value.
platform::PropertyList encodeLogLevel(LogLevel level);
// Throws LogLevelDecodingError.
LogLevel decodeLogLevel(const platform::PropertyList& value);

}  // namespace corvantis
