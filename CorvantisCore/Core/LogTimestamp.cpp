#include "CorvantisCore/Core/LogTimestamp.hpp"

#include <cstdio>
#include <ctime>

namespace corvantis {

std::string logTimestamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(when));
  std::tm local{};
  localtime_r(&seconds, &local);
  // Formatted by hand so that no locale can change the digits.
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

std::string timestampedLogLine(std::chrono::system_clock::time_point when, const std::string& line) {
  std::string text = logTimestamp(when);
  text += ": ";
  text += line;
  return text;
}

}  // namespace corvantis
