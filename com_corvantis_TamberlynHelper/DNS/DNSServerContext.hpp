// What every handler of one listener protocol shares: its upstream endpoints and the caps.
#pragma once

#include <memory>

#include "com_corvantis_TamberlynHelper/DNS/DNSEndpoints.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSResourceLimits.hpp"

namespace tamberlyn::helper::dns {

struct DNSServerContext {
  std::shared_ptr<DNSEndpoints> endpoints;
  std::shared_ptr<DNSResourceLimits> limits;
};

}  // namespace tamberlyn::helper::dns
