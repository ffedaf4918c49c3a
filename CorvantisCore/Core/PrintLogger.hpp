// A logger that writes passing lines to standard output, optionally time-stamped; the level is
// not printed.
#pragma once

#include <string>

#include "CorvantisCore/Core/Logger.hpp"

namespace corvantis {

class PrintLogger : public Logger {
 public:
  PrintLogger(LogLevel maxLevel, bool includeTime);

  void log(LogLevel level, const std::string& line) override;
  // Nothing to discard.
  void clearLog() override {}

  LogLevel maxLevel() const { return maxLevel_; }
  bool includeTime() const { return includeTime_; }

 private:
  const LogLevel maxLevel_;
  const bool includeTime_;
};

}  // namespace corvantis
