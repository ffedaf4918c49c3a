// /proc/net/route and /proc/net/ipv6_route as the default interface's address is found from
// them, given as one input: the IPv4 table, a NUL, then the IPv6 table. An interface found is
// one word of its table.

#include "CorvantisCore/IP/internal/RouteTables.hpp"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    const auto split = text.find('\0');
    std::istringstream v4(text.substr(0, split));
    std::istringstream v6(split == std::string::npos ? std::string() : text.substr(split + 1));
    for (auto found : {corvantis::internal::defaultIPv4RouteInterface(v4),
                       corvantis::internal::defaultIPv6RouteInterface(v6)}) {
        if (found && (found->empty() || text.find(*found) == std::string::npos)) __builtin_trap();
    }
    return 0;
}
