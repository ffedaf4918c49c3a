// The DNS engine's one logger, shared by every part of the engine and used from any thread.
// Until the engine sets its own, lines go to standard output with time stamps, up to debug.
#pragma once

#include <memory>
#include <string>

#include "CorvantisCore/Core/Logger.hpp"

namespace tamberlyn::helper::dns {

std::shared_ptr<corvantis::Logger> dnsLogger();
void setDNSLogger(std::shared_ptr<corvantis::Logger> logger);

// dnsLogger()->log(level, line), without holding anything while the logger runs.
void dnsLog(corvantis::LogLevel level, const std::string& line);

}  // namespace tamberlyn::helper::dns
