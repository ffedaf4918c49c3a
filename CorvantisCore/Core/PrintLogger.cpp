#include "CorvantisCore/Core/PrintLogger.hpp"

#include <cstdio>

#include "CorvantisCore/Core/LogTimestamp.hpp"

namespace corvantis {

PrintLogger::PrintLogger(LogLevel maxLevel, bool includeTime)
    : maxLevel_(maxLevel), includeTime_(includeTime) {}

void PrintLogger::log(LogLevel level, const std::string& line) {
  if (!logLevelPasses(level, maxLevel_)) return;
  std::string text = includeTime_ ? timestampedLogLine(std::chrono::system_clock::now(), line) : line;
  text += '\n';
  // One write per line so that lines from several threads do not interleave.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace corvantis
