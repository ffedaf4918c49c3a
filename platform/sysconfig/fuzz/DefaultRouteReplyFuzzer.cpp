// One buffer of the kernel's answer to a route dump, as the system keys read their default
// routes from it: the first byte chooses the family asked for, the rest is the answer.
// Parsing never reads past the bytes given (ASan).

#include "platform/sysconfig/SystemNetworkState.hpp"

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const int family = (data[0] & 1) ? AF_INET6 : AF_INET;
    // A copy of exactly the answer's size, aligned as a receive buffer is.
    std::vector<std::uint8_t> answer(data + 1, data + size);
    std::vector<platform::SystemNetworkState::DefaultRoute> routes;
    (void)platform::SystemNetworkState::readDefaultRoutes(answer.data(), answer.size(), family, routes);
    for (const auto& route : routes)
        if (route.family != family || route.interfaceIndex == 0) __builtin_trap();
    return 0;
}
