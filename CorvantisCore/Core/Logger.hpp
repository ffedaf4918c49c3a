// Where a component's log lines go is its owner's choice: the component keeps a
// std::shared_ptr<Logger> (possibly null) and calls log().
#pragma once

#include <string>

#include "CorvantisCore/Core/LogLevel.hpp"

namespace corvantis {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void log(LogLevel level, const std::string& line) = 0;
  // Discards what was written so far, where that means anything.
  virtual void clearLog() = 0;
};

}  // namespace corvantis
