// Debug lines of the forwarding path are built only when the engine logs at debug, so the text
// of every request is not formatted for nothing.
#pragma once

#include <atomic>
#include <string>

#include "com_corvantis_TamberlynHelper/DNS/DNSLogger.hpp"

namespace tamberlyn::helper::dns {

std::atomic<bool>& dnsDebugLoggingFlag();
inline bool dnsDebugLogging() { return dnsDebugLoggingFlag().load(std::memory_order_relaxed); }
inline void setDNSDebugLogging(bool on) { dnsDebugLoggingFlag().store(on); }

template <typename MakeLine>
void dnsDebug(MakeLine&& makeLine) {
  if (dnsDebugLogging()) dnsLog(corvantis::LogLevel::debug, makeLine());
}

}  // namespace tamberlyn::helper::dns
