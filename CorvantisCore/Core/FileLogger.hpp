// A logger that appends time-stamped passing lines to a file, opening and closing it for each
// line. The file is created owner-only (0600): logs can hold connection details. Lines that
// cannot be written are lost silently.
#pragma once

#include <filesystem>
#include <string>

#include "CorvantisCore/Core/Logger.hpp"

namespace corvantis {

class FileLogger : public Logger {
 public:
  // Neither checks nor touches the file.
  FileLogger(std::filesystem::path logUrl, LogLevel maxLevel);

  void log(LogLevel level, const std::string& line) override;
  // Leaves the file empty, creating it when missing.
  void clearLog() override;

  const std::filesystem::path& logUrl() const { return logUrl_; }
  LogLevel maxLevel() const { return maxLevel_; }

 private:
  const std::filesystem::path logUrl_;
  const LogLevel maxLevel_;
};

}  // namespace corvantis
