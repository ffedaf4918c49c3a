#include "CorvantisCore/Core/ClosureLogger.hpp"

namespace corvantis {

ClosureLogger::ClosureLogger(LogLevel maxLevel, LogHandler logHandler, ClearHandler clearHandler)
    : logHandler_(std::move(logHandler)), clearHandler_(std::move(clearHandler)), maxLevel_(maxLevel) {}

void ClosureLogger::log(LogLevel level, const std::string& line) {
  if (!logLevelPasses(level, maxLevel_)) return;
  if (logHandler_) logHandler_(level, line);
}

void ClosureLogger::clearLog() {
  if (clearHandler_) clearHandler_();
}

}  // namespace corvantis
