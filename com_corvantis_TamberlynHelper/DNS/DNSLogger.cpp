#include "com_corvantis_TamberlynHelper/DNS/DNSLogger.hpp"

#include <mutex>

#include "CorvantisCore/Core/PrintLogger.hpp"

namespace tamberlyn::helper::dns {

namespace {

std::mutex& loggerMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<corvantis::Logger>& loggerSlot() {
  static std::shared_ptr<corvantis::Logger> logger;
  return logger;
}

}  // namespace

std::shared_ptr<corvantis::Logger> dnsLogger() {
  std::lock_guard lock(loggerMutex());
  auto& slot = loggerSlot();
  if (!slot) slot = std::make_shared<corvantis::PrintLogger>(corvantis::LogLevel::debug, true);
  return slot;
}

void setDNSLogger(std::shared_ptr<corvantis::Logger> logger) {
  std::lock_guard lock(loggerMutex());
  loggerSlot() = std::move(logger);
}

void dnsLog(corvantis::LogLevel level, const std::string& line) {
  auto logger = dnsLogger();
  if (logger) logger->log(level, line);
}

}  // namespace tamberlyn::helper::dns
