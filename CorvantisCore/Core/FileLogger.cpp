#include "CorvantisCore/Core/FileLogger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "CorvantisCore/Core/LogTimestamp.hpp"

namespace corvantis {

namespace {

constexpr mode_t kLogFileMode = 0600;

}  // namespace

FileLogger::FileLogger(std::filesystem::path logUrl, LogLevel maxLevel)
    : logUrl_(std::move(logUrl)), maxLevel_(maxLevel) {}

void FileLogger::log(LogLevel level, const std::string& line) {
  if (!logLevelPasses(level, maxLevel_)) return;
  std::string text = timestampedLogLine(std::chrono::system_clock::now(), line);
  text += '\n';

  // Append mode puts each line whole at the end even with several writers; creating the file
  // here (never truncating) keeps two first lines from racing each other.
  const int fd = ::open(logUrl_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return;
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      break;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  ::close(fd);
}

void FileLogger::clearLog() {
  const int fd = ::open(logUrl_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kLogFileMode);
  if (fd >= 0) ::close(fd);
}

}  // namespace corvantis
