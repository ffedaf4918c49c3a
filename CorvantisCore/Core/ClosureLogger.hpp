// A logger that hands each passing line to a closure, on the calling thread.
#pragma once

#include <functional>
#include <string>

#include "CorvantisCore/Core/Logger.hpp"

namespace corvantis {

class ClosureLogger : public Logger {
 public:
  using LogHandler = std::function<void(LogLevel, const std::string&)>;
  using ClearHandler = std::function<void()>;

  ClosureLogger(LogLevel maxLevel, LogHandler logHandler, ClearHandler clearHandler);

  void log(LogLevel level, const std::string& line) override;
  // Calls the clear handler whatever maxLevel is.
  void clearLog() override;

  LogLevel maxLevel() const { return maxLevel_; }

 private:
  const LogHandler logHandler_;
  const ClearHandler clearHandler_;
  const LogLevel maxLevel_;
};

}  // namespace corvantis
