#include "com_corvantis_TamberlynHelper/DNS/DNSResourceLimits.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace tamberlyn::helper::dns {

DNSResourceLimits::Caps DNSResourceLimits::capsForDescriptorLimit() {
  std::size_t limit = 1024;
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = static_cast<std::size_t>(rl.rlim_cur);
  // Listeners, pipes, the logger and the libraries' own descriptors.
  const std::size_t reserve = 64;
  const std::size_t budget = limit > reserve + 64 ? limit - reserve : 64;
  Caps caps{};
  caps.tcpConnections = std::clamp<std::size_t>(budget / 8, 8, 256);
  caps.upstreamChannels = std::min<std::size_t>(budget - std::min(budget, caps.tcpConnections), 4096);
  if (caps.upstreamChannels < 16) caps.upstreamChannels = 16;
  caps.sessions = caps.upstreamChannels;
  return caps;
}

DNSResourceLimits::DNSResourceLimits(Caps caps) : caps_(caps) {}

std::unique_ptr<DNSResourceLimits::Slot> DNSResourceLimits::take(const std::shared_ptr<std::atomic<std::size_t>>& counter,
                                                                  std::size_t cap) {
  std::size_t current = counter->load();
  do {
    if (current >= cap) return nullptr;
  } while (!counter->compare_exchange_weak(current, current + 1));
  return std::make_unique<Slot>(counter);
}

}  // namespace tamberlyn::helper::dns
