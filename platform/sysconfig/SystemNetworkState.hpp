// The dynamic-store keys about the system itself, computed from the kernel's interfaces,
// addresses and default routes (rtnetlink) and from the resolver configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/foundation/PropertyList.hpp"

namespace platform {

struct SystemNetworkState {
  // Every computed key with its value, as the calling thread's network namespace has them.
  static PropertyList::Dictionary currentKeys();
  // Parses resolver configuration text: "ServerAddresses" and "SearchDomains" (each only when
  // not empty).
  static PropertyList::Dictionary resolverConfiguration(std::string_view text);
  static std::filesystem::path resolverFile() { return "/etc/resolv.conf"; }

  struct DefaultRoute {
    int family = 0;
    int interfaceIndex = 0;
    std::string gateway;  // empty without one
    std::uint32_t metric = 0;
  };
  // Adds the main table's unicast default routes of `family` found in one buffer of a route
  // dump's answer; true once the answer has ended (its NLMSG_DONE or an error). Messages too
  // short for their body and values too short for their kind are passed over.
  static bool readDefaultRoutes(const void* buffer, std::size_t size, int family, std::vector<DefaultRoute>& routes);
};

}  // namespace platform
