// The dynamic-store keys about the system itself, computed from the kernel's interfaces,
// addresses and default routes (rtnetlink) and from the resolver configuration.
#pragma once

#include <filesystem>

#include "platform/foundation/PropertyList.hpp"

namespace platform {

struct SystemNetworkState {
  // Every computed key with its value, as the calling thread's network namespace has them.
  static PropertyList::Dictionary currentKeys();
  // Parses resolver configuration text: "ServerAddresses" and "SearchDomains" (each only when
  // not empty).
  static PropertyList::Dictionary resolverConfiguration(std::string_view text);
  static std::filesystem::path resolverFile() { return "/etc/resolv.conf"; }
};

}  // namespace platform
