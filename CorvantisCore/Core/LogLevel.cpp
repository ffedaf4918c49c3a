#include "CorvantisCore/Core/LogLevel.hpp"

namespace corvantis {

platform::PropertyList encodeLogLevel(LogLevel level) {
  return platform::PropertyList(static_cast<std::int64_t>(rawValue(level)));
}

LogLevel decodeLogLevel(const platform::PropertyList& value) {
  if (!value.isInteger()) throw LogLevelDecodingError("log level is not an integer");
  auto raw = value.asInt64();
  auto level = raw ? logLevelFromRawValue(*raw) : std::nullopt;
  if (!level) throw LogLevelDecodingError("no log level has this raw value");
  return *level;
}

}  // namespace corvantis
