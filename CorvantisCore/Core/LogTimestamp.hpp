// The time stamp of log lines: "yyyy-MM-dd HH:mm:ss" in local time, no zone.
#pragma once

#include <chrono>
#include <string>

namespace corvantis {

std::string logTimestamp(std::chrono::system_clock::time_point when);
// logTimestamp(when) + ": " + line
std::string timestampedLogLine(std::chrono::system_clock::time_point when, const std::string& line);

}  // namespace corvantis
