// Router-advertisement options as the kernel's netlink messages carry them to the adapter of
// a TAP run: whatever the bytes, the reader stays within them and gives only whole addresses
// and search lists no longer than what it was handed.

#include "platform/openvpn/RouterAdvertisementOptions.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the given size, so that the sanitizer sees any read past it.
  std::vector<std::uint8_t> bytes(data, data + size);
  const auto options = readRouterAdvertisementOptions(bytes.data(), bytes.size(), 7);
  for (const auto& server : options.dnsServers) {
    in6_addr parsed{};
    if (inet_pton(AF_INET6, server.c_str(), &parsed) != 1) std::abort();
  }
  for (const auto& router : options.routers) {
    in6_addr parsed{};
    if (inet_pton(AF_INET6, router.c_str(), &parsed) != 1) std::abort();
  }
  for (const auto& list : options.searchLists)
    if (list.empty() || list.size() > size) std::abort();
  const auto lines = routerAdvertisementLogLines(options);
  if (lines.size() != options.dnsServers.size() + options.searchLists.size() + options.routers.size()) std::abort();
  return 0;
}
