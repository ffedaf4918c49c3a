// The per-session log hook handed to a transport; it forwards each line and keeps nothing.
#pragma once

#include <functional>
#include <string>

#include "CorvantisCore/Core/LogLevel.hpp"

namespace obfuscation {

struct TransportLog {
  std::function<void(corvantis::LogLevel, const std::string&)> sink;

  void info(const std::string& message) const { sink(corvantis::LogLevel::info, message); }
  void warning(const std::string& message) const { sink(corvantis::LogLevel::warning, message); }
  void error(const std::string& message) const { sink(corvantis::LogLevel::error, message); }
  void debug(const std::string& message) const { sink(corvantis::LogLevel::debug, message); }
};

}  // namespace obfuscation
