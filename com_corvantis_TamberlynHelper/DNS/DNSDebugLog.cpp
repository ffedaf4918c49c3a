#include "com_corvantis_TamberlynHelper/DNS/DNSDebugLog.hpp"

namespace tamberlyn::helper::dns {

std::atomic<bool>& dnsDebugLoggingFlag() {
  // The logger made on first use writes debug lines.
  static std::atomic<bool> flag{true};
  return flag;
}

}  // namespace tamberlyn::helper::dns
